/*
 * Listens for power and session messages on a thread of its own. A resume is only handed to the
 * engine, while a session end holds the thread until the core's stop has ended or the time limit
 * has passed. The stop and the limit both run on the runtime's executor, so that must keep running
 * while a session end is handled.
 */
#include "tovan/app/power/power_events.hpp"

#include <future>

#include <asio/co_spawn.hpp>

#include "tovan/platform/log.hpp"
#include "tovan/platform/thread_name.hpp"

namespace tovan::app {

using platform::PowerMessage;

PowerEvents::PowerEvents(platform::SystemProxy& proxy, asio::any_io_executor runtime,
                         platform::Sleeper& sleeper, platform::LogSink& log)
    : proxy_(proxy), runtime_(std::move(runtime)), sleeper_(sleeper), log_(log) {}

PowerEvents::~PowerEvents() {
  // The stop comes first so that `run` can return; the join then keeps the members alive until the
  // thread is done with them.
  if (source_) source_->stop();
  if (thread_.joinable()) thread_.join();
}

bool PowerEvents::spawn_power_event_thread(std::shared_ptr<PowerEnginePort> engine,
                                           std::unique_ptr<platform::PowerEventSource> source) {
  {
    std::lock_guard lock(slot_mu_);
    // A second call is turned away before it touches the source or the thread in use.
    if (engine_slot_) return false;
    engine_slot_ = std::move(engine);
  }
  source_ = std::move(source);
  thread_ = std::thread([this] {
    platform::name_this_thread("power-events");
    auto ran = source_->run([this](const PowerMessage& m) { return handle_message(m); });
    // Without a source the program goes on, only without these events.
    if (!ran) log_.write(platform::kLevelError, "power: " + ran.error());
  });
  return true;
}

std::shared_ptr<PowerEnginePort> PowerEvents::engine() const {
  std::lock_guard lock(slot_mu_);
  return engine_slot_;
}

std::intptr_t PowerEvents::handle_message(const PowerMessage& msg) {
  switch (msg.message) {
    case platform::kWmQueryEndSession:
      session_end();
      return 1;
    case platform::kWmEndSession:
      // A zero wparam says the session goes on after all.
      if (msg.wparam != 0) session_end();
      return 0;
    case platform::kWmPowerBroadcast:
      if (msg.wparam == platform::kPbtApmResumeSuspend ||
          msg.wparam == platform::kPbtApmResumeAutomatic)
        if (auto e = engine()) e->spawn_on_resume();
      return 1;
    default:
      return 0;
  }
}

namespace {

// Arguments by value: the frame must own what the stop uses after the
// power thread has moved on.
asio::awaitable<void> stop_with(platform::SystemProxy* proxy, std::shared_ptr<PowerEnginePort> engine) {
  proxy->restore_system_proxy();
  const bool running = co_await engine->core_running();
  if (running) co_await engine->helper_stop_core();
}

}  // namespace

void PowerEvents::session_end() {
  // Done on every call, while the rest runs once: a query followed by the end restores the proxy
  // twice but stops the core once.
  proxy_.restore_system_proxy();
  if (session_end_handled_.exchange(true)) return;
  log_.write(platform::kLevelInfo, "session_end");
  auto e = engine();
  if (!e) return;

  // The stop may hang on the pipe; the limit abandons it, it is never
  // cancelled, and whichever ends first lets this thread go.
  struct Done {
    std::atomic<bool> set{false};
    std::promise<void> promise;
    void finish() {
      // The stop and the limit may finish on different threads, and a second `set_value` would
      // throw.
      if (!set.exchange(true)) promise.set_value();
    }
  };
  // Shared, because the later of the two finishes after this function has returned.
  auto done = std::make_shared<Done>();
  auto finished = done->promise.get_future();
  // An exception from the stop also counts as finished.
  asio::co_spawn(runtime_, stop_with(&proxy_, std::move(e)), [done](std::exception_ptr) { done->finish(); });
  asio::co_spawn(runtime_, sleeper_.sleep(kSessionEndLimit),
                 [done](std::exception_ptr) { done->finish(); });
  finished.wait();
}

// The same stop without the time limit, for a caller that can await it.
asio::awaitable<void> PowerEvents::stop_on_session_end(std::shared_ptr<PowerEnginePort> engine) {
  return stop_with(&proxy_, std::move(engine));
}

}  // namespace tovan::app
