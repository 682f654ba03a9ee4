#pragma once
// The production ports of the system built for, as the program uses them.
// Each system chooses its own in one file: linux/program_ports.cpp (the
// stand-ins under the system root, libcurl) and windows/program_ports.cpp
// (the registry, the helper's named pipe, DPAPI, the credential manager,
// WinHTTP, WinINet, IP helper). Every port lives as long as the program.

#include <memory>

#include "tovan/app/engine/engine.hpp"
#include "tovan/app/helper/helper_client.hpp"
#include "tovan/app/http/http_client.hpp"
#include "tovan/platform/autostart.hpp"
#include "tovan/platform/credential_store.hpp"
#include "tovan/platform/data_protection.hpp"
#include "tovan/platform/elevation.hpp"
#include "tovan/platform/registry.hpp"
#include "tovan/platform/system_proxy.hpp"

namespace tovan::app {

struct SystemPorts {
  platform::Registry& registry;
  platform::Elevation& elevation;
  HelperClient& helper;
  HttpClientFactory& http;
  platform::RegistrySystemProxy& system_proxy;
  platform::RememberedAutostart& autostart;
  NetworkSource& network;
  platform::CredentialStore& credentials;
  platform::DataProtection& data_protection;
  // Owns the objects above.
  std::shared_ptr<void> owner;
};

// The ports out of one system's set of them, which the result keeps alive.
template <class Ports>
SystemPorts ports_of(std::shared_ptr<Ports> p) {
  return SystemPorts{p->registry,  p->elevation,   p->helper,          *p->http, p->system_proxy,
                     p->autostart, p->network,     p->credentials,     p->data_protection, p};
}

// `http` replaces the system's HTTP clients when given (test builds).
SystemPorts make_system_ports(std::unique_ptr<HttpClientFactory> http);

}  // namespace tovan::app
