#pragma once
// The one way a step shows a change: a fresh view pushed to the page.
// Takes the state lock itself: never call it holding it.

#include <asio/awaitable.hpp>

#include "tovan/app/engine/engine.hpp"

namespace tovan::app {

asio::awaitable<void> emit_view(Engine& e);

}  // namespace tovan::app
