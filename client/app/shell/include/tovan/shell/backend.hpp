#pragma once
// What the desktop shell needs of the engine side: the set-up steps that
// build and start it, the page's commands, and the tasks that the tray and
// the window start. The handlers of the window's event loop call these and
// return at once; anything that waits runs on the engine's own threads.
// Before the engine is built they do nothing.

#include <string>

#include <tl/expected.hpp>

#include "tovan/app/command_handler.hpp"
#include "tovan/app/engine/app_port.hpp"
#include "tovan/app/program.hpp"

namespace tovan::shell {

// Where the program lives and how this start came about.
using StartInfo = app::ProgramStart;

class Backend {
 public:
  virtual ~Backend() = default;

  // Builds the engine on `port`, sets the crash notice and starts the
  // background tasks. An error ends the start.
  virtual tl::expected<void, std::string> start(app::AppPort& port, const StartInfo& info) = 0;
  virtual app::CommandHandler& commands() = 0;
  // Whether the usage rules still wait for consent; may wait for the state.
  virtual bool needs_consent() = 0;
  // The start-up task, once the tray exists.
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
