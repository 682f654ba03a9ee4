/*
 * Serves an adapter list and a local address from memory, and builds the rows such a list is made
 * of. A test composes rows with the inline builders and hands them to the constructor or to set();
 * code under test then reads them through the two overrides. One mutex guards rows and address,
 * while the call counters are atomics outside it.
 */
#pragma once
// Fixed adapter tables for tests, and builders for their rows.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tovan/core/ip_text.hpp"
#include "tovan/platform/net_interfaces.hpp"

namespace tovan::testing {

class FixedInterfaceSource final : public platform::InterfaceSource {
 public:
  FixedInterfaceSource() = default;
  FixedInterfaceSource(std::vector<platform::NetInterface> rows, std::optional<IpAddr> local)
      : rows_(std::move(rows)), local_(local) {}

  // Swaps both values under one lock, but a listing and a later probe lock separately, so a set()
  // between them pairs old rows with a new address. The counters keep running.
  void set(std::vector<platform::NetInterface> rows, std::optional<IpAddr> local) {
    std::lock_guard lock(mu_);
    rows_ = std::move(rows);
    local_ = local;
  }
  std::vector<platform::NetInterface> list_interfaces() override {
    ++listings;
    std::lock_guard lock(mu_);
    return rows_;
  }
  std::optional<IpAddr> probe_local_address() override {
    ++probes;
    std::lock_guard lock(mu_);
    return local_;
  }

  std::atomic<int> listings{0};
  std::atomic<int> probes{0};

 private:
  std::mutex mu_;
  std::vector<platform::NetInterface> rows_;
  std::optional<IpAddr> local_;
};

// The text has to parse, as the result is dereferenced without a test.
inline IpAddr ip(std::string_view text) { return *parse_ip(text); }

// An up Ethernet adapter with one IPv4 address.
inline platform::NetInterface ethernet(std::string name, std::uint32_t index, std::string_view addr,
                                       std::uint8_t prefix = 24) {
  platform::NetInterface n;
  n.index = index;
  n.name = n.friendly_name = std::move(name);
  n.if_type = platform::kIfTypeEthernet;
  n.oper_state = platform::kOperUp;
  n.flags = platform::interface_flags(n.if_type, true);
  n.ipv4.push_back({ip(addr), prefix});
  return n;
}

inline platform::NetInterface with_gateway(platform::NetInterface n, std::string_view gw,
                                           platform::MacAddress mac = {}) {
  platform::NetGateway g;
  g.mac = mac;
  // The address family picks the list. Text that does not parse leaves both lists empty, yet the
  // row still gets a gateway carrying the MAC.
  if (auto a = parse_ip(gw)) (a->v6 ? g.ipv6 : g.ipv4).push_back(*a);
  n.gateway = g;
  return n;
}

inline platform::NetInterface loopback() {
  platform::NetInterface n;
  n.index = 1;
  n.name = n.friendly_name = "lo";
  n.if_type = platform::kIfTypeLoopback;
  n.oper_state = platform::kOperUp;
  n.flags = platform::interface_flags(n.if_type, true);
  n.ipv4.push_back({ip("127.0.0.1"), 8});
  n.ipv6.push_back({ip("::1"), 128});
  return n;
}

}  // namespace tovan::testing
