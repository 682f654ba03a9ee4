#pragma once
// A gateway's hardware address, asked of the system when its neighbour
// table does not hold it yet. Right after a resume the table is flushed; a
// gateway then known only by its IP address would give the same network a
// second fingerprint.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "tovan/platform/net_interfaces.hpp"
#include "tovan/platform/sleeper.hpp"

namespace tovan::platform {

class NeighbourResolver {
 public:
  virtual ~NeighbourResolver() = default;
  // The hardware address of `addr` on adapter `if_index`, making the system
  // resolve it when it is not known. Blocks, for a bounded time.
  virtual std::optional<MacAddress> resolve(std::uint32_t if_index, const IpAddr& addr) = 0;
};

// Gives every up adapter's gateway whose hardware address is unknown the
// first one the resolver finds, IPv4 gateways first. Adapters without a
// hardware address of their own (tunnels, PPP) have no neighbours to ask.
void resolve_gateway_macs(std::vector<NetInterface>& interfaces, NeighbourResolver& resolver);

// An adapter listing with its gateways' unknown hardware addresses resolved.
class GatewayResolvingSource final : public InterfaceSource {
 public:
  GatewayResolvingSource(InterfaceSource& inner, NeighbourResolver& resolver) : inner_(inner), resolver_(resolver) {}
  std::vector<NetInterface> list_interfaces() override;
  std::optional<IpAddr> probe_local_address() override { return inner_.probe_local_address(); }

 private:
  InterfaceSource& inner_;
  NeighbourResolver& resolver_;
};

// The system's neighbour table, and a way to make it learn one entry.
class NeighbourTable {
 public:
  virtual ~NeighbourTable() = default;
  // The entry's hardware address when the table knows it.
  virtual std::optional<MacAddress> lookup(std::uint32_t if_index, const IpAddr& addr) = 0;
  // Makes the system start resolving `addr`; returns at once.
  virtual void solicit(std::uint32_t if_index, const IpAddr& addr) = 0;
};

// Looks the table up; on a miss solicits the entry once and looks again
// after each `step`, at most `polls` times, so a gateway that never answers
// costs steps * polls and no more.
class PollingNeighbourResolver final : public NeighbourResolver {
 public:
  static constexpr std::chrono::milliseconds kStep{25};
  static constexpr int kPolls = 12;

  PollingNeighbourResolver(NeighbourTable& table, BlockingSleeper& sleeper, std::chrono::milliseconds step = kStep,
                           int polls = kPolls)
      : table_(table), sleeper_(sleeper), step_(step), polls_(polls) {}
  std::optional<MacAddress> resolve(std::uint32_t if_index, const IpAddr& addr) override;

 private:
  NeighbourTable& table_;
  BlockingSleeper& sleeper_;
  std::chrono::milliseconds step_;
  int polls_;
};

// This machine's table through rtnetlink (both families), solicited by an
// empty datagram to the neighbour's discard port.
class LinuxNeighbourTable final : public NeighbourTable {
 public:
  std::optional<MacAddress> lookup(std::uint32_t if_index, const IpAddr& addr) override;
  void solicit(std::uint32_t if_index, const IpAddr& addr) override;
};

// Windows: the IP helper's neighbour table; an entry it lacks is resolved by
// the system's own call, which sends the requests itself and gives up after
// its bounded number of tries (no polling needed).
class WinNeighbourResolver final : public NeighbourResolver {
 public:
  std::optional<MacAddress> resolve(std::uint32_t if_index, const IpAddr& addr) override;
};

}  // namespace tovan::platform
