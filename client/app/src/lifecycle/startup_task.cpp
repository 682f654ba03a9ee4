/*
 * Brings the program to a working state once, then supervises it for as long as the coroutine
 * lives. The start-up steps run one after another under the operation lock, with the autostart
 * entry settled inside the persist step. The braces end the lock's life before the endless loop,
 * whose passes would otherwise run with it held.
 */
#include "tovan/app/lifecycle/startup_task.hpp"

#include "tovan/app/engine/task.hpp"

namespace tovan::app {

bool settle_autostart(Persist& p, platform::Autostart& autostart) {
  if (!p.autostart_init) {
    // Until the first success every start tries again.
    if (!autostart.enable_autostart(true)) return false;
    p.autostart_init = true;
    p.autostart_wanted = true;
    return true;
  }
  bool changed = false;
  // An unset wish is filled from what the system reports; a wish for autostart puts a missing
  // entry back, without a change to `p`.
  if (!p.autostart_wanted) {
    p.autostart_wanted = autostart.is_autostart_enabled();
    changed = true;
  } else if (*p.autostart_wanted && !autostart.autostart_entry_exists()) {
    (void)autostart.enable_autostart(true);
  }
  // The entry follows the program when it moved.
  if (autostart.is_autostart_enabled()) (void)autostart.enable_autostart(true);
  return changed;
}

asio::awaitable<void> startup_task(StartupSteps& steps, platform::Autostart& autostart,
                                   platform::Sleeper& sleeper) {
  {
    auto operation = co_await steps.lock_operation();
    co_await steps.refresh_tray();
    co_await steps.restore_system_proxy();
    steps.prune_update_dir();
    co_await steps.with_persist([&](Persist& p) { return settle_autostart(p, autostart); });
    steps.refresh_contacts_if_due();
    co_await steps.refresh_helper_state();
    if (co_await steps.has_active_service_id()) {
      co_await steps.run_connect();
    } else {
      co_await steps.emit_view();
    }
  }
  for (;;) {
    co_await sleeper.sleep(kSupervisePause);
    // One failed pass must not end the supervision.
    co_await run_task("supervisor pass", steps.supervise());
  }
}

}  // namespace tovan::app
