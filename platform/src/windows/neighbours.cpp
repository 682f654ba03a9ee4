/*
 * Finds the hardware address behind an IP address on a given interface. The system's neighbour
 * table is copied into plain values with unusable rows left out, and resolve() searches that copy
 * first. Only when nothing matches does it ask the system to resolve the address, which can send a
 * query on the network and wait for the answer.
 */
#include "tovan/platform/neighbours.hpp"

#include "tovan/platform/win_adapters.hpp"

#include <netioapi.h>

#include <cstring>

namespace tovan::platform {
namespace win {
namespace {

// An entry still being resolved, or given up on, holds no usable address.
bool usable(const MIB_IPNET_ROW2& row) {
  // mac_of copies exactly six bytes, so other lengths must be turned away here.
  if (row.PhysicalAddressLength != 6) return false;
  if (row.State == NlnsUnreachable || row.State == NlnsIncomplete) return false;
  // Six zero bytes count as no address.
  for (ULONG i = 0; i < 6; ++i)
    if (row.PhysicalAddress[i] != 0) return true;
  return false;
}

std::optional<MacAddress> mac_of(const MIB_IPNET_ROW2& row) {
  if (!usable(row)) return std::nullopt;
  MacAddress m{};
  std::memcpy(m.data(), row.PhysicalAddress, 6);
  return m;
}

SOCKADDR_INET sockaddr_of(const IpAddr& addr) {
  SOCKADDR_INET sa{};
  if (addr.v6) {
    sa.Ipv6.sin6_family = AF_INET6;
    std::memcpy(&sa.Ipv6.sin6_addr, addr.bytes.data(), 16);
  } else {
    sa.Ipv4.sin_family = AF_INET;
    std::memcpy(&sa.Ipv4.sin_addr, addr.bytes.data(), 4);
  }
  return sa;
}

// Wine exports the resolving call without implementing it, and calling it
// there ends the process; without it the table's entries are all there is.
bool can_resolve() {
  // Checked once per process, on first use.
  static const bool can = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll == nullptr || ::GetProcAddress(ntdll, "wine_get_version") == nullptr;
  }();
  return can;
}

}  // namespace

// A failed table read gives an empty list, the same as a table without usable rows.
std::vector<Neighbour> read_neighbours() {
  std::vector<Neighbour> out;
  MIB_IPNET_TABLE2* table = nullptr;
  if (::GetIpNetTable2(AF_UNSPEC, &table) != NO_ERROR || table == nullptr) return out;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const auto& row = table->Table[i];
    auto mac = mac_of(row);
    auto ip = ip_of(reinterpret_cast<const SOCKADDR*>(&row.Address));
    if (mac && ip) out.push_back({row.InterfaceIndex, *ip, *mac});
  }
  ::FreeMibTable(table);
  return out;
}

}  // namespace win

std::optional<MacAddress> WinNeighbourResolver::resolve(std::uint32_t if_index, const IpAddr& addr) {
  for (const auto& nb : win::read_neighbours())
    if (nb.if_index == if_index && nb.addr == addr) return nb.mac;
  if (!win::can_resolve()) return std::nullopt;
  MIB_IPNET_ROW2 row{};
  row.InterfaceIndex = if_index;
  row.Address = win::sockaddr_of(addr);
  if (::ResolveIpNetEntry2(&row, nullptr) != NO_ERROR) return std::nullopt;
  // The resolved row passes the same usable() test as table rows, so a successful call can still
  // yield nothing.
  return win::mac_of(row);
}

}  // namespace tovan::platform
