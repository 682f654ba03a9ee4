/*
 * Builds the registry and service manager for the platform, gathers them with the clock and
 * sleeper in one context, and leaves the choice of command to run_helper_main. The core launcher
 * and the service are made inside the run_service callback, so a command that does not call it
 * creates neither. The context holds references, so the objects it names must outlive it.
 */
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "tovan/helper/install.hpp"
#include "tovan/helper/launch.hpp"
#include "tovan/helper/pinned_core.hpp"
#include "tovan/helper/service.hpp"
#include "tovan/platform/process.hpp"
#include "tovan/platform/system_root.hpp"

namespace tovan::helper {
namespace {

int helper_entry(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const auto& root = platform::system_root();
#ifdef _WIN32
  platform::WinRegistry registry;
  platform::WindowsServiceManager services;
  using Host = platform::WindowsServiceHost;
#else
  platform::FileRegistry registry(root);
  platform::FileServiceManager services(root);
  using Host = platform::FileServiceHost;
#endif
  HelperContext ctx{registry,
                    services,
                    root,
                    [] { return platform::current_exe_path(); },
                    platform::system_clock(),
                    platform::system_blocking_sleeper()};
  auto run_service = [&]() -> tl::expected<void, std::string> {
#ifdef _WIN32
    Host host;
#else
    Host host(root);
#endif
    CoreLauncher core({exe_dir(), run_dir(root)}, std::string(kPinnedCoreDigest));
    // A stop ends the process at once, whatever the pipe thread is doing.
    auto end_process = [](int code) {
      // _Exit runs no destructors and no exit handlers, so buffered C output is flushed by hand
      // first.
      std::fflush(nullptr);
      std::_Exit(code);
    };
    // The service keeps references to host and core; declared last, it is destroyed before them.
    HelperService service(ctx, host, core, end_process, std::cerr);
    if (!host.run_dispatcher(kServiceName, [&] { service.service_main(); }))
      return tl::unexpected(std::string(kWinapiText));
    return {};
  };
  return run_helper_main(args, ctx, std::cerr, run_service);
}

}  // namespace
}  // namespace tovan::helper

int main(int argc, char** argv) { return tovan::helper::helper_entry(argc, argv); }
