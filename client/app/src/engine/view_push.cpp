/*
 * Hands each request to emit the view to the engine's view step.
 */
#include "tovan/app/engine/view_push.hpp"

namespace tovan::app {

asio::awaitable<void> emit_view(Engine& e) {
  co_await need(e.steps.view, "view").emit_view(e);
}

}  // namespace tovan::app
