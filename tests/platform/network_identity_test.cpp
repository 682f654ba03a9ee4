/*
 * Covers how the machine's current network and the machine itself are turned into stable strings.
 * A default adapter is picked from the interface list, by its flag or else by the local address;
 * its gateway or name becomes a short description, and the digest of that is the fingerprint used
 * to notice a network change. The remaining tests cover interface flags by type, the Windows
 * version text and the machine GUID, the last two read from an in-memory registry.
 */
#include "tovan/platform/network_identity.hpp"

#include <gtest/gtest.h>

#include "../support/fake_interfaces.hpp"
#include "tovan/platform/registry_fake.hpp"
#include "tovan/platform/registry_values.hpp"

namespace tovan::platform {
namespace {

using testing::ethernet;
using testing::FixedInterfaceSource;
using testing::ip;
using testing::loopback;
using testing::with_gateway;

const MacAddress kGatewayMac{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x0f};

NetInterface as_default(NetInterface n) {
  n.is_default = true;
  return n;
}

// The ethernet helper wants an IPv4 address, so a placeholder is passed and then cleared, leaving
// just 2001:db8::5/64.
NetInterface ipv6_only(std::string name, std::uint32_t index) {
  NetInterface n = ethernet(std::move(name), index, "0.0.0.0");
  n.ipv4.clear();
  n.ipv6.push_back({ip("2001:db8::5"), 64});
  return n;
}

TEST(NetworkFingerprint, AdapterSets) {
  struct Case {
    const char* what;
    std::vector<NetInterface> rows;
    std::optional<IpAddr> local;
    std::string description;
    std::string fingerprint;
    bool has_network;
  };
  // The description prefers the gateway's MAC, then its IPv4 address, then the adapter's name;
  // without a default adapter it is "unknown". A gateway with only an IPv6 address and no MAC
  // reads "gw:None". The digests are written out so that a change in the description's wording or
  // in the hash fails here, since either would make an unchanged network look new.
  const Case cases[] = {
      {"no adapters", {}, std::nullopt, "unknown",
       "b23a6a8439c0dde5515893e7c90c1e3233b8616e634470f20dc4928bcf3609bc", false},
      {"only loopback", {loopback()}, std::nullopt, "unknown",
       "b23a6a8439c0dde5515893e7c90c1e3233b8616e634470f20dc4928bcf3609bc", false},
      {"default without a gateway",
       {loopback(), as_default(ethernet("eth0", 2, "192.168.1.20"))}, std::nullopt, "if:eth0",
       "745a9076a4b478d4510cc7bf853773f5c549afb627b6c061a5cedc53ac0a0ce0", false},
      {"default with its gateway's MAC",
       {loopback(), as_default(with_gateway(ethernet("eth0", 2, "192.168.1.20"), "192.168.1.1", kGatewayMac))},
       std::nullopt, "mac:aa:bb:cc:dd:ee:0f",
       "c33eaef9c29d532fb15ab836305898165b55ce6819fcc98dad426a1508e3e501", true},
      {"default with a gateway of unknown MAC",
       {as_default(with_gateway(ethernet("eth0", 2, "192.168.1.20"), "192.168.1.1"))}, std::nullopt,
       "gw:Some(192.168.1.1)", "0a0d8475501a61c47cceed5f3a88b1901c5d94845b36ed3c09e80cda9d448016",
       true},
      {"two defaults: the first wins",
       {as_default(ethernet("wlan0", 3, "10.0.0.7")),
        as_default(with_gateway(ethernet("eth0", 2, "192.168.1.20"), "192.168.1.1", kGatewayMac))},
       std::nullopt, "if:wlan0", "05be38745de2ae6bc72f81f33c5781264c45acb6afac2a09082a902e3da841b9",
       true},
      {"IPv6 only, gateway without MAC",
       {as_default(with_gateway(ipv6_only("eth0", 2), "fe80::1"))}, std::nullopt, "gw:None",
       "dbf8b2492c5f28c6cbf34039afa354e7161b2421d42a570c94f3e347b736bc2c", true},
      {"no default flag: the adapter holding the local address",
       {loopback(), with_gateway(ethernet("eth0", 2, "192.168.1.20"), "192.168.1.1", kGatewayMac)},
       ip("192.168.1.20"), "mac:aa:bb:cc:dd:ee:0f",
       "c33eaef9c29d532fb15ab836305898165b55ce6819fcc98dad426a1508e3e501", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FixedInterfaceSource source(c.rows, c.local);
    auto def = find_default_interface(source);
    EXPECT_EQ(network_description(def ? std::optional(*def) : std::nullopt), c.description);
    EXPECT_EQ(network_fingerprint(source), c.fingerprint);
    // This looks at the whole list, not just the default: with two defaults the description is
    // "if:wlan0", yet the result is true because eth0 has a gateway.
    EXPECT_EQ(has_local_network(source), c.has_network);
  }
}

TEST(NetworkFingerprint, ChangesOnlyWhenTheNetworkDoes) {
  FixedInterfaceSource source;
  auto home = with_gateway(ethernet("eth0", 2, "192.168.1.20"), "192.168.1.1", kGatewayMac);
  source.set({loopback(), as_default(home)}, std::nullopt);
  const auto at_home = network_fingerprint(source);

  // A new address from the same router, other adapters coming and going,
  // counters moving: the same network.
  auto renewed = home;
  // The address goes from .20 to .77, but the description is built from the router's MAC alone, so
  // the digest stays.
  renewed.ipv4 = {{ip("192.168.1.77"), 24}};
  renewed.stats = InterfaceStats{123, 456, {}};
  source.set({loopback(), as_default(renewed), ethernet("docker0", 9, "172.17.0.1", 16)}, std::nullopt);
  EXPECT_EQ(network_fingerprint(source), at_home);

  // Another router: another network, even on the same addresses.
  auto cafe = with_gateway(ethernet("eth0", 2, "192.168.1.20"), "192.168.1.1",
                           MacAddress{0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
  source.set({loopback(), as_default(cafe)}, std::nullopt);
  EXPECT_EQ(network_fingerprint(source),
            "53733656becd61048eda031305dc920df45490498b61806d21cbc78c0d8ab72a");
}

TEST(NetworkFingerprint, LocalNetworkNeedsAnUpNonLoopbackAdapterWithAGateway) {
  auto down = with_gateway(ethernet("eth0", 2, "192.168.1.20"), "192.168.1.1");
  down.flags &= ~kIfFlagUp;
  auto lo_gw = with_gateway(loopback(), "127.0.0.2");
  // Both rows have a gateway, so each is turned down for its own reason: the first is not up, the
  // second is loopback.
  FixedInterfaceSource source({down, lo_gw}, std::nullopt);
  EXPECT_FALSE(has_local_network(source));
}

TEST(DefaultInterface, ChoiceByTheLocalAddress) {
  auto wide = ethernet("wide", 2, "10.0.0.1", 8);
  auto exact = ethernet("exact", 3, "10.1.2.3", 24);
  auto any = ethernet("any", 4, "172.16.0.1", 0);
  auto v6 = ipv6_only("v6", 5);
  struct Case {
    std::vector<NetInterface> rows;
    std::optional<IpAddr> local;
    std::string want;  // name, or the error
  };
  const Case cases[] = {
      {{wide, exact}, ip("10.1.2.3"), "exact"},    // an exact match later still wins
      {{wide, exact}, ip("10.9.9.9"), "wide"},     // inside the first network
      {{exact, wide}, ip("10.9.9.9"), "wide"},
      {{exact, any}, ip("192.0.2.1"), "any"},      // prefix 0 covers everything
      {{wide, v6}, ip("2001:db8::99"), "v6"},
      {{wide, exact}, ip("192.0.2.1"), "Default interface not found"},
      {{wide, exact}, std::nullopt, "Local IP address not found"},
  };
  for (const auto& c : cases) {
    FixedInterfaceSource source(c.rows, c.local);
    auto got = find_default_interface(source);
    EXPECT_EQ(got ? got->name : got.error(), c.want);
  }
}

TEST(DefaultInterface, AnswersTheFirstRowWithTheHoldersIndex) {
  auto first = ethernet("first", 7, "10.0.0.1");
  auto second = ethernet("second", 7, "10.0.0.2");
  // The address belongs to "second", but the match is carried on as index 7, and the first row
  // with that index is returned.
  FixedInterfaceSource source({first, second}, ip("10.0.0.2"));
  EXPECT_EQ(find_default_interface(source)->name, "first");
}

TEST(InterfaceFlags, ByType) {
  // The up bit follows the second argument alone; the other bits come from the type. Multicast is
  // set for the types tested here except kIfTypeOther, which gets no type bits.
  EXPECT_EQ(interface_flags(kIfTypeEthernet, true), kIfFlagUp | kIfFlagBroadcast | kIfFlagMulticast);
  EXPECT_EQ(interface_flags(kIfTypeWireless, false), kIfFlagBroadcast | kIfFlagMulticast);
  EXPECT_EQ(interface_flags(kIfTypePpp, true), kIfFlagUp | kIfFlagPointToPoint | kIfFlagMulticast);
  EXPECT_EQ(interface_flags(kIfTypeTunnel, false), kIfFlagPointToPoint | kIfFlagMulticast);
  EXPECT_EQ(interface_flags(kIfTypeLoopback, true), kIfFlagUp | kIfFlagLoopback | kIfFlagMulticast);
  EXPECT_EQ(interface_flags(kIfTypeAtm, false), kIfFlagBroadcast | kIfFlagPointToPoint | kIfFlagMulticast);
  EXPECT_EQ(interface_flags(kIfTypeOther, true), kIfFlagUp);
  EXPECT_EQ(format_mac_address({0, 0x1a, 0x2b, 0x3c, 0x4d, 0xff}), "00:1a:2b:3c:4d:ff");
}

TEST(MachineIdentity, OsDescription) {
  struct Case {
    std::optional<std::string> product, display, build;
    std::string want;
  };
  // ProductName still says "Windows 10" on Windows 11, so a build of 22000 or more changes the 10
  // to 11: 21999 keeps it, 22000 does not. A leading plus is accepted, while "22631.1", an empty
  // text and a number too large to parse leave the name alone. The build is printed as it was
  // read, and extra spaces in the names are collapsed.
  const Case cases[] = {
      {"Windows 10 Pro", "23H2", "22631", "Windows 11 Pro 23H2 (22631)"},
      {"Windows 10 Pro", std::nullopt, "19045", "Windows 10 Pro (19045)"},
      {"Windows 10 Pro", "21H2", "21999", "Windows 10 Pro 21H2 (21999)"},
      {"Windows 10 Pro", "21H2", "22000", "Windows 11 Pro 21H2 (22000)"},
      {"Windows 10 Pro", "23H2", "+22631", "Windows 11 Pro 23H2 (+22631)"},
      {"Windows 10 Pro", "23H2", "22631.1", "Windows 10 Pro 23H2 (22631.1)"},
      {"Windows 10 Pro", "23H2", "", "Windows 10 Pro 23H2 ()"},
      {"Windows 10 Pro", "23H2", "99999999999", "Windows 10 Pro 23H2 (99999999999)"},
      {"  Windows 10  Home\t", " 22H2 ", "22621", "Windows 11 Home 22H2 (22621)"},
      {std::nullopt, std::nullopt, std::nullopt, "()"},
  };
  for (const auto& c : cases) {
    MemoryRegistry reg;
    ASSERT_TRUE(reg.create_key(Hive::LocalMachine, kWindowsVersionKey));
    // An absent optional leaves the value unwritten, which is a different state from an empty
    // text. A failed ASSERT in here leaves the lambda, not the test.
    auto put = [&](const char* name, const std::optional<std::string>& v) {
      if (v) {
        ASSERT_TRUE(reg.set_value(Hive::LocalMachine, kWindowsVersionKey, name, text_value(*v)));
      }
    };
    put("ProductName", c.product);
    put("DisplayVersion", c.display);
    put("CurrentBuild", c.build);
    EXPECT_EQ(os_description(reg), c.want);
  }
  // Without the version key the answer is the plain "windows"; with the key present but empty it
  // was "()".
  MemoryRegistry empty;
  EXPECT_EQ(os_description(empty), "windows");
}

TEST(MachineIdentity, MachineGuid) {
  MemoryRegistry reg;
  EXPECT_EQ(read_machine_guid(reg), std::nullopt);
  ASSERT_TRUE(reg.create_key(Hive::LocalMachine, kCryptographyKey));
  EXPECT_EQ(read_machine_guid(reg), std::nullopt);
  // A value of the right name but of number type counts as no GUID, just like a missing key or a
  // missing value.
  ASSERT_TRUE(reg.set_value(Hive::LocalMachine, kCryptographyKey, "MachineGuid", number_value(7)));
  EXPECT_EQ(read_machine_guid(reg), std::nullopt);
  ASSERT_TRUE(reg.set_value(Hive::LocalMachine, kCryptographyKey, "MachineGuid",
                            text_value("1b4e28ba-2fa1-11d2-883f-0016d3cca427")));
  EXPECT_EQ(read_machine_guid(reg), "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
}

}  // namespace
}  // namespace tovan::platform
