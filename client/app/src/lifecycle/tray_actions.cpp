#include "tovan/app/lifecycle/tray_actions.hpp"

#include "tovan/app/connect/connect.hpp"
#include "tovan/app/engine/retry.hpp"

namespace tovan::app {

asio::awaitable<void> tray_toggle_action(std::shared_ptr<Engine> e, const ViewFeeds& feeds) {
  // The wish is read before the operation lock: two quick clicks may both
  // ask for the same state, and the second then changes nothing.
  const View view = co_await build_view(*e, feeds);
  co_await switch_connection(*e, !view.status.on);
}

asio::awaitable<void> tray_quit_action(std::shared_ptr<Engine> e) {
  co_await stop_core_exclusive(*e);
  e->ports.app.exit(0);
}

asio::awaitable<void> ensure_connected_task(std::shared_ptr<Engine> e) { co_await ensure_helper_and_connect(*e); }

}  // namespace tovan::app
