#include "tovan/app/engine/view_push.hpp"

namespace tovan::app {

asio::awaitable<void> emit_view(Engine& e) {
  const auto& emit = step(e.steps.emit_view, "emit_view");
  co_await emit(e);
}

}  // namespace tovan::app
