// The Linux ports: the stand-ins under the system root, libcurl, the
// machine's own interface and neighbour tables.

#include "program_ports.hpp"

#include "tovan/app/net/interface_network_source.hpp"
#include "tovan/platform/neighbours.hpp"
#include "tovan/platform/net_interfaces.hpp"
#include "tovan/platform/process.hpp"
#include "tovan/platform/service_manager.hpp"
#include "tovan/platform/system_root.hpp"

namespace tovan::app {
namespace {

// Holds the ports and the parts they are built from. Members are made in the order of their
// declaration, and several take an earlier one in their initialiser, so moving a line can hand
// over an object that doesn't exist yet. They are destroyed in reverse.
struct LinuxPorts {
  explicit LinuxPorts(std::unique_ptr<HttpClientFactory> http_in)
      : helper(platform::system_root(), services, elevation, platform::process_log_sink()),
        http(http_in ? std::move(http_in) : make_system_http_factory()) {}

  platform::FileServiceManager services{platform::system_root()};
  platform::SpawnElevation elevation;
  SystemHelperClient helper;
  std::unique_ptr<HttpClientFactory> http;
  platform::FileRegistry registry{platform::system_root()};
  platform::CountingProxyNotifier proxy_notifier;
  platform::RegistrySystemProxy system_proxy{registry, proxy_notifier};
  platform::RegistryAutostart registry_autostart{registry, platform::current_exe_path};
  // Wraps the registry version above.
  platform::RememberedAutostart autostart{registry_autostart};
  platform::FileCredentialStore credentials{platform::default_credential_folder()};
  platform::KeyFileProtection data_protection{platform::default_protection_key_file()};
  platform::LinuxInterfaceSource interfaces;
  platform::LinuxNeighbourTable neighbours;
  platform::PollingNeighbourResolver gateway_resolver{neighbours, platform::system_blocking_sleeper()};
  // The network source below reads interfaces through this layer, which is given the plain
  // interface source and a gateway resolver working on the neighbour table.
  platform::GatewayResolvingSource resolving_interfaces{interfaces, gateway_resolver};
  InterfaceNetworkSource network{resolving_interfaces};
};

}  // namespace

SystemPorts make_system_ports(std::unique_ptr<HttpClientFactory> http) {
  return ports_of(std::make_shared<LinuxPorts>(std::move(http)));
}

}  // namespace tovan::app
