// The Windows ports: the system's registry, service manager and "runas"
// elevation, the helper over its named pipe, WinHTTP, WinINet's
// settings-changed notice, the credential manager, DPAPI, and IP helper.

#include "program_ports.hpp"

#include "tovan/app/net/interface_network_source.hpp"
#include "tovan/platform/neighbours.hpp"
#include "tovan/platform/net_interfaces.hpp"
#include "tovan/platform/process.hpp"
#include "tovan/platform/service_manager.hpp"
#include "tovan/platform/system_root.hpp"

namespace tovan::app {
namespace {

// Members are built in the order they are declared and destroyed in reverse. services and
// elevation therefore stand before helper, and registry before the proxy and autostart ports built
// on it; moving one below its user would hand over an object that does not exist yet.
struct WindowsPorts {
  // A null factory selects the system's HTTP client; a given one replaces it.
  explicit WindowsPorts(std::unique_ptr<HttpClientFactory> http_in)
      : helper(platform::system_root(), services, elevation, platform::process_log_sink()),
        http(http_in ? std::move(http_in) : make_system_http_factory()) {}

  platform::WindowsServiceManager services;
  platform::ShellElevation elevation;
  SystemHelperClient helper;
  std::unique_ptr<HttpClientFactory> http;
  platform::WinRegistry registry;
  platform::WinInetProxyNotifier proxy_notifier{platform::process_log_sink()};
  platform::RegistrySystemProxy system_proxy{registry, proxy_notifier};
  platform::RegistryAutostart registry_autostart{registry, platform::current_exe_path};
  platform::RememberedAutostart autostart{registry_autostart};
  platform::WinCredentialStore credentials;
  platform::WinDataProtection data_protection;
  platform::WinInterfaceSource interfaces;
  platform::WinNeighbourResolver gateway_resolver;
  // Network data passes through three layers: the interface source, this gateway resolver around
  // it, and the network source below.
  platform::GatewayResolvingSource resolving_interfaces{interfaces, gateway_resolver};
  InterfaceNetworkSource network{resolving_interfaces};
};

}  // namespace

SystemPorts make_system_ports(std::unique_ptr<HttpClientFactory> http) {
  // One shared object holds all the ports, so those that depend on each other live and end
  // together.
  return ports_of(std::make_shared<WindowsPorts>(std::move(http)));
}

}  // namespace tovan::app
