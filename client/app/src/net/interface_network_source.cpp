/*
 * Answers both network questions by handing the held source to the platform functions of the same
 * names.
 */
#include "tovan/app/net/interface_network_source.hpp"

#include "tovan/platform/network_identity.hpp"

namespace tovan::app {

std::string InterfaceNetworkSource::network_fingerprint() { return platform::network_fingerprint(source_); }

bool InterfaceNetworkSource::has_local_network() { return platform::has_local_network(source_); }

}  // namespace tovan::app
