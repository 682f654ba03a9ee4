#pragma once
// The start-up task: started once by the set-up hook after the tray exists.
// Under the operation lock it puts the machine right after a start or a
// crash (tray, system proxy, updates folder, autostart entry), refreshes what
// is due, learns the helper's state and makes the first connection attempt;
// then it runs one supervisor pass every 5 s for the rest of the process.

#include <chrono>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "tovan/app/store/persist.hpp"
#include "tovan/app/runtime/async_mutex.hpp"
#include "tovan/platform/autostart.hpp"
#include "tovan/platform/sleeper.hpp"

namespace tovan::app {

class Engine;

// The engine's steps the task runs, in the order it runs them.
class StartupSteps {
 public:
  virtual ~StartupSteps() = default;
  virtual asio::awaitable<runtime::AsyncMutex::Guard> lock_operation() = 0;
  virtual asio::awaitable<void> refresh_tray() = 0;
  // Undoes a leftover of an earlier run: a system proxy on 127.0.0.1.
  virtual asio::awaitable<void> restore_system_proxy() = 0;
  // Deletes the updates folder's files but young partial downloads.
  virtual void prune_update_dir() = 0;
  // Runs `settle` (which may change only the autostart fields) on a copy of
  // the persisted state, off the state lock; when it answers true, stores
  // those fields and saves with the next save number.
  virtual asio::awaitable<void> with_persist(std::function<bool(Persist&)> settle) = 0;
  virtual void refresh_contacts_if_due() = 0;
  // helper_status, then set_helper_state with the answer.
  virtual asio::awaitable<void> refresh_helper_state() = 0;
  // Under the state lock: an active index inside the saved list.
  virtual asio::awaitable<bool> has_active_service_id() = 0;
  virtual asio::awaitable<void> run_connect() = 0;
  virtual asio::awaitable<void> emit_view() = 0;
  virtual asio::awaitable<void> supervise() = 0;
};

inline constexpr std::chrono::seconds kSupervisePause{5};

// The autostart step; true when `p` changed and must be saved. The very
// first start switches autostart on; a stored wish of off never removes the
// entry here (only the user's setting does).
bool settle_autostart(Persist& p, platform::Autostart& autostart);

// Never returns; nothing waits for it.
asio::awaitable<void> startup_task(StartupSteps& steps, platform::Autostart& autostart,
                                   platform::Sleeper& sleeper);

// The steps over the engine; a slot this program does not wire (the
// supervisor pass, the updates folder, the contacts) is skipped.
std::unique_ptr<StartupSteps> engine_startup_steps(Engine& e);
// Starts startup_task on the engine's executor with its own engine handle.
void spawn_startup_task(Engine& e);

}  // namespace tovan::app
