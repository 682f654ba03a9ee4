#pragma once
// Pushes a view every 400 ms while an installer downloads, so the page's
// progress moves without a view per received chunk.

#include <asio/awaitable.hpp>

#include "tovan/app/engine/engine.hpp"

namespace tovan::app {

// Returns when the update phase is no longer "downloading".
asio::awaitable<void> update_progress_ticker(Engine& e);
void spawn_update_progress_ticker(Engine& e);

}  // namespace tovan::app
