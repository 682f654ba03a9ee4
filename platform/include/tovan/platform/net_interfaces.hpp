#pragma once
// The machine's network adapters with their addresses, gateways and gateway
// hardware addresses, and the choice of the default one.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "tovan/core/ip_text.hpp"

namespace tovan::platform {

using MacAddress = std::array<std::uint8_t, 6>;

inline constexpr std::uint32_t kIfFlagUp = 1;
inline constexpr std::uint32_t kIfFlagBroadcast = 2;
inline constexpr std::uint32_t kIfFlagLoopback = 4;
inline constexpr std::uint32_t kIfFlagPointToPoint = 8;
inline constexpr std::uint32_t kIfFlagMulticast = 16;

// Interface type numbers (the system's IANA ifType values).
inline constexpr std::uint32_t kIfTypeOther = 1;
inline constexpr std::uint32_t kIfTypeEthernet = 6;
inline constexpr std::uint32_t kIfTypeTokenRing = 9;
inline constexpr std::uint32_t kIfTypePpp = 23;
inline constexpr std::uint32_t kIfTypeLoopback = 24;
inline constexpr std::uint32_t kIfTypeAtm = 37;
inline constexpr std::uint32_t kIfTypeWireless = 71;
inline constexpr std::uint32_t kIfTypeTunnel = 131;
inline constexpr std::uint32_t kIfTypeIeee1394 = 144;

// Operational state of a NetInterface.
inline constexpr std::uint8_t kOperUnknown = 0;
inline constexpr std::uint8_t kOperNotPresent = 1;
inline constexpr std::uint8_t kOperDown = 2;
inline constexpr std::uint8_t kOperLowerLayerDown = 3;
inline constexpr std::uint8_t kOperTesting = 4;
inline constexpr std::uint8_t kOperDormant = 5;
inline constexpr std::uint8_t kOperUp = 6;

struct IpPrefix {
  IpAddr addr;
  std::uint8_t prefix_len = 0;
  bool operator==(const IpPrefix&) const = default;
};

struct NetGateway {
  MacAddress mac{};  // all zero when no hardware address is known
  std::vector<IpAddr> ipv4;
  std::vector<IpAddr> ipv6;
  bool operator==(const NetGateway&) const = default;
};

struct InterfaceStats {
  std::uint64_t received_bytes = 0;
  std::uint64_t sent_bytes = 0;
  std::chrono::system_clock::time_point taken_at;
  bool operator==(const InterfaceStats&) const = default;
};

struct NetInterface {
  std::uint32_t index = 0;
  std::string name;
  std::string friendly_name;
  std::string description;
  std::uint32_t if_type = kIfTypeOther;
  std::optional<MacAddress> mac;
  std::vector<IpPrefix> ipv4;
  std::vector<IpPrefix> ipv6;
  std::vector<std::uint32_t> ipv6_scope_ids;
  std::vector<std::array<bool, 4>> ipv6_flags;  // deprecated, temporary, tentative, duplicate
  std::uint32_t flags = 0;
  std::uint8_t oper_state = kOperUnknown;
  std::optional<std::uint64_t> transmit_speed;
  std::optional<std::uint64_t> receive_speed;
  std::optional<InterfaceStats> stats;
  std::optional<NetGateway> gateway;
  std::vector<IpAddr> dns_servers;
  std::optional<std::uint32_t> mtu;
  bool dhcp_enabled = false;
  bool is_default = false;  // holds the address the system uses to reach the outside
  bool operator==(const NetInterface&) const = default;
};

// The flag bits an interface of `if_type` has, with kIfFlagUp when `up`.
std::uint32_t interface_flags(std::uint32_t if_type, bool up);

class InterfaceSource {
 public:
  virtual ~InterfaceSource() = default;
  // Every adapter; empty when the system cannot list them. Blocks.
  virtual std::vector<NetInterface> list_interfaces() = 0;
  // The local address the system picks for outside traffic. Blocks.
  virtual std::optional<IpAddr> probe_local_address() = 0;
};

// The adapter flagged default, else the one holding (or whose network
// contains) the probed local address. Errors: "Local IP address not found",
// "Default interface not found".
tl::expected<NetInterface, std::string> find_default_interface(InterfaceSource& source);

// "00:1a:2b:3c:4d:5e".
std::string format_mac_address(const MacAddress& mac);

// This machine's data: addresses and flags from getifaddrs and sysfs,
// gateways from the routing tables, their hardware addresses from the
// neighbour table (both families); GatewayResolvingSource resolves those the
// table lacks.
class LinuxInterfaceSource final : public InterfaceSource {
 public:
  std::vector<NetInterface> list_interfaces() override;
  std::optional<IpAddr> probe_local_address() override;
};

// Windows: adapters, addresses, gateways and DNS servers from the IP helper's
// adapter list, byte counts from the interface table, gateway hardware
// addresses from the neighbour table.
class WinInterfaceSource final : public InterfaceSource {
 public:
  std::vector<NetInterface> list_interfaces() override;
  std::optional<IpAddr> probe_local_address() override;
};

}  // namespace tovan::platform
