/*
 * Checks how a gateway's hardware address is found when the neighbour table may not hold it yet.
 * The resolver looks once, sends a solicit on a miss, then alternates sleeping and looking until
 * the entry shows or kPolls rounds are used up. A scripted table and a counting sleeper replace
 * the kernel and real waiting, so looks, solicits and sleeps can be counted exactly. The later
 * tests feed interface rows through the resolver and compare fingerprints and gateway addresses.
 */
#include "tovan/platform/neighbours.hpp"

#include <gtest/gtest.h>

#include "../support/fake_interfaces.hpp"
#include "../support/fake_neighbours.hpp"
#include "tovan/core/digest.hpp"
#include "tovan/platform/network_identity.hpp"

namespace tovan::platform {
namespace {

using std::chrono::milliseconds;
using testing::ethernet;
using testing::FixedInterfaceSource;
using testing::CountingSleeper;
using testing::ip;
using testing::ScriptedTable;
using testing::with_gateway;

const MacAddress kRouterMac{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x0f};
const MacAddress kOwnMac{0x02, 0, 0, 0, 0, 0x20};

// The adapter that qualifies for a lookup: it is up, has its own hardware address, and its
// gateway's MAC is not filled in. The cases further down each change one of these conditions or
// the gateway's addresses.
NetInterface home_adapter() {
  auto n = with_gateway(ethernet("eth0", 2, "192.168.1.20"), "192.168.1.1");
  n.mac = kOwnMac;
  n.is_default = true;
  return n;
}

TEST(GatewayResolve, TableLearnsTheGatewayAfterTheSolicit) {
  ScriptedTable table;
  // The 3 counts the looks after the solicit that still miss, so the hit comes after four sleeps.
  table.add(2, "192.168.1.1", kRouterMac, 3);
  CountingSleeper sleeper;
  PollingNeighbourResolver resolver(table, sleeper);

  EXPECT_EQ(resolver.resolve(2, ip("192.168.1.1")), kRouterMac);
  ASSERT_EQ(table.solicited.size(), 1u);
  EXPECT_EQ(table.solicited[0], std::pair(2u, std::string("192.168.1.1")));
  EXPECT_EQ(sleeper.calls, 4);  // the entry shows on the fourth look after the solicit
}

TEST(GatewayResolve, AKnownEntryNeedsNoSolicitAndNoWait) {
  ScriptedTable table;
  // The final true puts the entry in the table from the start, so the very first look finds it.
  table.add(2, "192.168.1.1", kRouterMac, std::nullopt, true);
  CountingSleeper sleeper;
  PollingNeighbourResolver resolver(table, sleeper);
  EXPECT_EQ(resolver.resolve(2, ip("192.168.1.1")), kRouterMac);
  EXPECT_TRUE(table.solicited.empty());
  EXPECT_EQ(sleeper.calls, 0);
}

TEST(GatewayResolve, AGatewayThatNeverAnswersIsGivenUpWithinTheBound) {
  ScriptedTable table;
  // With no delay given and no initial entry, the table never shows this address, whatever is
  // solicited.
  table.add(2, "192.168.1.1", kRouterMac, std::nullopt);
  CountingSleeper sleeper;
  PollingNeighbourResolver resolver(table, sleeper);
  EXPECT_EQ(resolver.resolve(2, ip("192.168.1.1")), std::nullopt);
  EXPECT_EQ(table.solicited.size(), 1u);
  EXPECT_EQ(sleeper.total, PollingNeighbourResolver::kStep * PollingNeighbourResolver::kPolls);
  EXPECT_LE(sleeper.total, milliseconds(300));
  // One look comes before the solicit and one after each sleep.
  EXPECT_EQ(table.lookups, 1 + PollingNeighbourResolver::kPolls);
}

// After a resume the kernel has flushed its table: the same network must
// keep its fingerprint, or the supervisor reads a network change.
TEST(GatewayResolve, AFlushedTableKeepsTheNetworksFingerprint) {
  auto known = home_adapter();
  known.gateway->mac = kRouterMac;
  FixedInterfaceSource before({known}, std::nullopt);
  const auto at_home = network_fingerprint(before);
  EXPECT_EQ(at_home, digest_hex("mac:aa:bb:cc:dd:ee:0f"));

  FixedInterfaceSource flushed({home_adapter()}, std::nullopt);
  ScriptedTable table;
  table.add(2, "192.168.1.1", kRouterMac, 2);
  CountingSleeper sleeper;
  PollingNeighbourResolver resolver(table, sleeper);
  GatewayResolvingSource source(flushed, resolver);
  // The wrapper fills in the router's MAC while the list is read, so the description is the "mac:"
  // form again and the digest matches. The bare source below falls back to the gateway's IPv4
  // address and gives a different one.
  EXPECT_EQ(network_fingerprint(source), at_home);
  EXPECT_EQ(network_fingerprint(flushed), digest_hex("gw:Some(192.168.1.1)"));  // what it was without
}

TEST(GatewayResolve, WhichGatewaysAreAsked) {
  struct Case {
    const char* what;
    NetInterface row;
    std::vector<std::pair<std::uint32_t, std::string>> table;  // entries the table learns at once
    std::vector<std::pair<std::uint32_t, std::string>> solicited;
    MacAddress mac;
  };
  auto v6_too = home_adapter();
  v6_too.gateway->ipv6.push_back(ip("fe80::1"));
  auto v6_only = home_adapter();
  v6_only.gateway->ipv4.clear();
  v6_only.gateway->ipv6.push_back(ip("fe80::1"));
  auto tunnel = home_adapter();
  tunnel.mac.reset();
  auto down = home_adapter();
  down.flags &= ~kIfFlagUp;
  auto resolved = home_adapter();
  // Differs from the table's kRouterMac on purpose: a needless lookup that overwrote the known
  // address would show in the result.
  resolved.gateway->mac = kOwnMac;
  auto no_gateway = ethernet("eth0", 2, "192.168.1.20");
  no_gateway.mac = kOwnMac;

  const Case cases[] = {
      {"IPv4 gateway learnt", home_adapter(), {{2, "192.168.1.1"}}, {{2, "192.168.1.1"}}, kRouterMac},
      {"IPv4 first: the IPv6 one is not asked", v6_too, {{2, "192.168.1.1"}, {2, "fe80::1"}},
       {{2, "192.168.1.1"}}, kRouterMac},
      {"IPv4 never answers, IPv6 does", v6_too, {{2, "fe80::1"}}, {{2, "192.168.1.1"}, {2, "fe80::1"}},
       kRouterMac},
      {"IPv6 only", v6_only, {{2, "fe80::1"}}, {{2, "fe80::1"}}, kRouterMac},
      {"an adapter without its own hardware address", tunnel, {{2, "192.168.1.1"}}, {}, MacAddress{}},
      {"an adapter that is down", down, {{2, "192.168.1.1"}}, {}, MacAddress{}},
      {"a gateway already known", resolved, {{2, "192.168.1.1"}}, {}, kOwnMac},
      {"nobody answers", home_adapter(), {}, {{2, "192.168.1.1"}}, MacAddress{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedTable table;
    // Delay 0 makes the entry visible at the first look after its solicit. It is still absent
    // before that, so each gateway that gets asked leaves a trace in solicited.
    for (const auto& [index, addr] : c.table) table.add(index, addr, kRouterMac, 0);
    CountingSleeper sleeper;
    PollingNeighbourResolver resolver(table, sleeper);
    // The second row has the same index 2 but no gateway; resolving must not give it one.
    std::vector<NetInterface> rows{c.row, no_gateway};
    resolve_gateway_macs(rows, resolver);
    EXPECT_EQ(table.solicited, c.solicited);
    if (rows[0].gateway) {
      EXPECT_EQ(rows[0].gateway->mac, c.mac);
    }
    EXPECT_FALSE(rows[1].gateway);
  }
}

}  // namespace
}  // namespace tovan::platform
