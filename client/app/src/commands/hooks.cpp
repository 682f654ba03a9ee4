#include "tovan/app/commands/bodies.hpp"
#include "tovan/app/connect/connect.hpp"
#include "tovan/app/engine/rules_live.hpp"
#include "tovan/app/view/build_view.hpp"

namespace tovan::app {

CommandHooks engine_command_hooks(const ViewFeeds& feeds) {
  CommandHooks h;
  // Plain functions returning the coroutine: no closure has to outlive a frame.
  h.build_view = [&feeds](Engine& e) { return build_view(e, feeds); };
  h.apply_rules_live = [](Engine& e) { return apply_rules_live(e); };
  h.switch_connection = [](Engine& e, bool on) { return switch_connection(e, on); };
  h.stop_core_exclusive = [](Engine& e) { return stop_core_exclusive(e); };
  return h;
}

}  // namespace tovan::app
