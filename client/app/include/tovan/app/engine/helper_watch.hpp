#pragma once
// Keeps the helper reachable: a lost helper is started again and the
// connection follows it.

#include <chrono>

#include <asio/awaitable.hpp>

#include "tovan/app/engine/engine.hpp"

namespace tovan::app {

inline constexpr std::chrono::seconds kHelperWatchPause{4};

// Never returns: every 4 s, ensure_helper_and_connect.
asio::awaitable<void> helper_watchdog(Engine& e);

}  // namespace tovan::app
