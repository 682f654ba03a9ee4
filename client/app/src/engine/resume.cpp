/*
 * Brings the engine up to date after a resume: the helper and connection first, then the network,
 * subscription and retry times, then the line if connected.
 */
#include "tovan/app/engine/resume.hpp"

#include <string>

#include "tovan/app/engine/line_watch.hpp"
#include "tovan/app/engine/retry.hpp"
#include "tovan/app/engine/supervisor.hpp"
#include "tovan/app/engine/task.hpp"

namespace tovan::app {

asio::awaitable<void> on_resume(Engine& e) {
  log_info(e, "resume");
  co_await ensure_helper_and_connect(e);
  {
    // Taken only after ensure_helper_and_connect has returned, since that function locks op_lock
    // itself to connect.
    auto op = co_await e.op_lock.lock();
    const std::string fingerprint = co_await current_fingerprint(e);
    const Instant now = e.ports.clock.monotonic();
    const ConnState state = co_await e.state.with([&](EngineState& s) {
      s.lines.move_to_network(fingerprint);
      // Asks for a refresh now only if a subscription is held and its fetch time is unknown or at
      // least kResumeRecheckAge old.
      if (s.subscription.fetched && (!s.subscription.fetched_at || now - *s.subscription.fetched_at >= kResumeRecheckAge))
        s.subscription.refresh_by(now);
      s.connection.retry_soon(now);
      return s.connection.state;
    });
    if (state == ConnState::Connected) co_await check_line_now(e);
  }
  if (e.steps.content) e.steps.content->nudge_announcements_fetch(e);
}

asio::awaitable<void> on_resume_task(std::shared_ptr<Engine> e) { co_await on_resume(*e); }

void spawn_on_resume(Engine& e) { spawn_task(e, "resume", on_resume_task); }

}  // namespace tovan::app
