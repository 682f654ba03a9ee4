#pragma once
// The setters through which every step changes the connection state, the
// helper state and the update phase, the tray refresh, and the consent
// check. Each takes the state lock itself: never call them holding it.

#include <cstdint>

#include <asio/awaitable.hpp>

#include "tovan/app/engine/engine.hpp"

namespace tovan::app {

// A change logs the state's name, pushes a view and refreshes the tray; the
// same value again does nothing.
asio::awaitable<void> set_conn_state(Engine& e, ConnState next);
// A change logs "helper_state" and "helper -> {name}" and pushes a view.
asio::awaitable<void> set_helper_state(Engine& e, HelperState next);
// Stores the update phase and percent; always pushes a view.
asio::awaitable<void> set_update_state(Engine& e, UpdatePhase phase, std::uint8_t percent);
// Tooltip "澜栈 · {status}"; the toggle item "断开" or "连接", disabled while locked.
asio::awaitable<void> refresh_tray(Engine& e);
// True while the usage rules are not accepted.
asio::awaitable<bool> needs_consent(Engine& e);

}  // namespace tovan::app
