#pragma once

#include <optional>

#include "tovan/platform/net_interfaces.hpp"

namespace tovan::platform::detail {

// Gives `gw` the hardware address of the first of its addresses that
// `mac_of` (IpAddr -> optional<MacAddress>) knows, IPv4 addresses first.
template <class MacOf>
void set_gateway_mac(NetGateway& gw, MacOf mac_of) {
  for (const auto* family : {&gw.ipv4, &gw.ipv6})
    for (const auto& addr : *family)
      if (std::optional<MacAddress> m = mac_of(addr)) {
        gw.mac = *m;
        return;
      }
}

}  // namespace tovan::platform::detail
