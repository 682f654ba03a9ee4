/*
 * Pushes the view every 400 ms while an installer downloads, and ends itself at the first tick
 * that finds another phase. The phase must therefore already be Downloading when the ticker is
 * spawned, or it may stop at once.
 */
#include "tovan/app/update/progress_ticker.hpp"

#include <chrono>
#include <memory>

#include "tovan/app/engine/task.hpp"
#include "tovan/app/engine/view_push.hpp"

namespace tovan::app {

namespace {

constexpr std::chrono::milliseconds kTickerPeriod{400};

}  // namespace

asio::awaitable<void> update_progress_ticker(Engine& e) {
  for (;;) {
    co_await e.ports.sleeper.sleep(kTickerPeriod);
    const bool downloading = co_await e.state.with([](EngineState& s) { return s.update.phase == UpdatePhase::Downloading; });
    if (!downloading) co_return;
    co_await emit_view(e);
  }
}

void spawn_update_progress_ticker(Engine& e) {
  spawn_task(e, "update progress", [](std::shared_ptr<Engine> self) { return update_progress_ticker(*self); });
}

}  // namespace tovan::app
