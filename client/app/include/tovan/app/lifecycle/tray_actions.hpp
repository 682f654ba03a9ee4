#pragma once
// The short tasks the shell starts in reply to the user: the tray's connect
// and quit items and the window gaining the focus. Each holds its own engine
// handle and reports nothing; failures are handled by the steps they call.

#include <memory>

#include <asio/awaitable.hpp>

#include "tovan/app/engine/engine.hpp"
#include "tovan/app/view/build_view.hpp"

namespace tovan::app {

// Switches to the opposite of the on/off wish a fresh view shows.
asio::awaitable<void> tray_toggle_action(std::shared_ptr<Engine> e, const ViewFeeds& feeds);
// Stops the connection (the system proxy first), then ends the process with 0.
asio::awaitable<void> tray_quit_action(std::shared_ptr<Engine> e);
// A helper found not ready is asked again, and the connection made once it is.
asio::awaitable<void> ensure_connected_task(std::shared_ptr<Engine> e);

}  // namespace tovan::app
