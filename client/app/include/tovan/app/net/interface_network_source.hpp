#pragma once
// The engine's view of the network, read from the machine's interfaces.

#include "tovan/app/engine/engine.hpp"
#include "tovan/platform/net_interfaces.hpp"

namespace tovan::app {

// Both calls block on the interface listing; the engine makes them on its
// blocking pool with no lock held.
class InterfaceNetworkSource final : public NetworkSource {
 public:
  explicit InterfaceNetworkSource(platform::InterfaceSource& source) : source_(source) {}

  std::string network_fingerprint() override;
  bool has_local_network() override;

 private:
  platform::InterfaceSource& source_;
};

}  // namespace tovan::app
