// The Windows program's start: one instance per session, then the tray's
// message loop around the engine.

#include "tovan/shell/run_app.hpp"

#include <string_view>
#include <vector>

#include "desktop.hpp"
#include "single_instance.hpp"
#include "tovan/shell/engine_backend.hpp"

namespace tovan::shell {

int run_app(int argc, char** argv, app::ProgramInputs inputs) {
  const std::vector<std::string_view> args(argv, argv + argc);
  const auto options = read_process_options(args);
  // A later start has asked the first one to show itself and ends here.
  const auto instance = win32::claim_single_instance();
  if (!instance) return 0;
  EngineBackend backend(std::move(inputs));
  win32::Desktop desktop(options, backend);
  const int code = desktop.run();
  backend.stop();
  return code;
}

}  // namespace tovan::shell
