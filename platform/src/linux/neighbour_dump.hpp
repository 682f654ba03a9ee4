#pragma once
// This machine's neighbour table, both families, read through rtnetlink.

#include <vector>

#include "tovan/platform/linux_net_tables.hpp"

namespace tovan::platform::linux_net {

// The entries with a known hardware address. When rtnetlink cannot be
// reached, the IPv4 ones from /proc/net/arp.
std::vector<Neighbour> read_neighbours();

}  // namespace tovan::platform::linux_net
