#pragma once
// What the desktop shell needs of the engine side: the set-up step that
// builds and starts it, the page's commands, and the tasks that the tray and
// the window start. The handlers of the window's event loop call these and
// return at once; anything that waits runs on the engine's own threads.
// Before the engine is built they do nothing.

#include <functional>
#include <string>

#include <tl/expected.hpp>

#include "tovan/app/commands/command_handler.hpp"
#include "tovan/app/engine/app_port.hpp"
#include "tovan/app/program.hpp"

namespace tovan::shell {

// Where the program lives and how this start came about.
using StartInfo = app::ProgramStart;

class Backend {
 public:
  virtual ~Backend() = default;

  // Whether the usage rules still wait for consent, or why the start ends.
  using Started = tl::expected<bool, std::string>;

  // Builds the engine on `port` away from the caller's thread, sets the
  // crash notice and starts the background tasks, then calls `started` from
  // another thread. Commands called meanwhile wait for the engine.
  virtual void start(app::AppPort& port, const StartInfo& info, std::function<void(Started)> started) = 0;
  virtual app::CommandHandler& commands() = 0;
  // The start-up task, once the tray exists and the engine is built.
  virtual void start_startup_task() = 0;

  // The window gained the focus: nudge the announcements, check the helper.
  virtual void on_focus() = 0;
  // The window shows again after views were held back: send a view built
  // now, as a held one may be older than what the page read meanwhile.
  virtual void push_view() = 0;
  // Tray item `toggle`: switch to the opposite of the view's on/off state.
  virtual void tray_toggle() = 0;
  // Tray item `quit`: stop the core (the system proxy first), then exit 0.
  virtual void tray_quit() = 0;
};

}  // namespace tovan::shell
