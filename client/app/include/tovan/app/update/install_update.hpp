#pragma once
// The install command: the installer that a check left ready is verified
// again while held open, the offer is decided again, and the installer is
// started raised; then the core stops and the application ends.

// A standard header before asio: asio chooses between aligned_alloc and
// operator new for its recycled coroutine frames from the standard library's
// configuration, and a file that chose otherwise frees other files' frames
// with the wrong function.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "tovan/app/commands/command_handler.hpp"
#include "tovan/app/commands/dispatcher.hpp"
#include "tovan/app/engine/engine.hpp"
#include "tovan/app/update/update_task.hpp"
#include "tovan/platform/elevation.hpp"

namespace tovan::app {

// "null" once the installer runs (the application is then ending), or the
// text of the message that says why not. Needs the engine's connection steps.
asio::awaitable<CommandReply> install_update(Engine& e, const UpdateSettings& settings,
                                             platform::Elevation& elevation);

// Installs the body above as the `install_update` command. `elevation`
// outlives the dispatcher.
void add_install_command(CommandBodies& b, UpdateSettingsPtr settings, platform::Elevation& elevation);

}  // namespace tovan::app
