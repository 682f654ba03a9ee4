/*
 * Loops forever, pausing for kHelperWatchPause and then awaiting one ensure_helper_and_connect
 * round, so that rounds never overlap.
 */
#include "tovan/app/engine/helper_watch.hpp"

#include "tovan/app/engine/retry.hpp"
#include "tovan/app/engine/task.hpp"

namespace tovan::app {

asio::awaitable<void> helper_watchdog(Engine& e) {
  for (;;) {
    co_await e.ports.sleeper.sleep(kHelperWatchPause);
    co_await run_task("helper watchdog", ensure_helper_and_connect(e));
  }
}

}  // namespace tovan::app
