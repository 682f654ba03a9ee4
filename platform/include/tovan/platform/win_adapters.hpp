#pragma once
// Windows only: the IP helper's adapter list turned into the seam's
// adapters, apart from the calls that read it, so a built list tests it.

#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>

#include <optional>
#include <span>
#include <vector>

#include "tovan/platform/net_interfaces.hpp"

namespace tovan::platform::win {

struct Neighbour {
  std::uint32_t if_index = 0;
  IpAddr addr;
  MacAddress mac{};
};

std::optional<IpAddr> ip_of(const SOCKADDR* sa);

// Every adapter of the list; `neighbours` give the gateways' hardware
// addresses, `local` the default adapter.
std::vector<NetInterface> interfaces_from(const IP_ADAPTER_ADDRESSES* first, std::span<const Neighbour> neighbours,
                                          const std::optional<IpAddr>& local);

// The usable rows of the system's neighbour table (both families).
std::vector<Neighbour> read_neighbours();

}  // namespace tovan::platform::win
