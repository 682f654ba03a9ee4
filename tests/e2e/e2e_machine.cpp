// The stand-in machine of a window test, on the system root named by
// TOVAN_SYSTEM_ROOT:
//   install    writes the user's registry hive (so a test can put the
//              user's own proxy in it), lays tovan-helper and the fake core
//              out under <root>/opt, installs the helper service and waits
//              until it runs;
//   core       prints "running" or "stopped": the core as the helper sees it;
//   uninstall  removes the service (its core ends with its run folder).

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "machine.hpp"
#include "tovan/app/helper/helper_client.hpp"
#include "tovan/platform/elevation.hpp"
#include "tovan/platform/registry.hpp"
#include "tovan/platform/service_manager.hpp"
#include "tovan/platform/system_proxy.hpp"
#include "tovan/platform/system_root.hpp"

namespace {

using namespace tovan;

int helper_command(platform::Elevation& elevation, const std::filesystem::path& exe,
                   const std::vector<std::string>& args) {
  auto child = elevation.launch(exe.string(), args);
  return child ? child->wait().value_or(-1) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view what = argc == 2 ? argv[1] : "";
  const auto& root = platform::system_root();
  const auto exe = root / "opt" / "tovan-helper";
  platform::FileServiceManager services(root);
  platform::SpawnElevation elevation;
  app::SystemHelperClient helper(root, services, elevation);

  if (what == "install") {
    platform::FileRegistry registry(root);
    if (!registry.create_key(platform::Hive::CurrentUser, platform::kInternetSettingsKey)) {
      std::fprintf(stderr, "e2e machine: the user's Internet Settings key\n");
      return 1;
    }
    tovan::testing::lay_out_helper(root, root / "opt");
    if (auto done = helper.install_elevated(exe.string()); !done) {
      std::fprintf(stderr, "e2e machine: the helper install failed\n");
      return 1;
    }
    return helper_command(elevation, exe, {"wait-ready", "--timeout", "10"}) == 0 ? 0 : 1;
  }
  if (what == "core") {
    auto status = helper.call(request::Status{}, std::chrono::seconds(5), {});
    std::puts(status && status->running ? "running" : "stopped");
    return status ? 0 : 1;
  }
  if (what == "uninstall") return helper_command(elevation, exe, {"uninstall"}) == 0 ? 0 : 1;
  std::fprintf(stderr, "usage: tovan_e2e_machine install|core|uninstall\n");
  return 2;
}
