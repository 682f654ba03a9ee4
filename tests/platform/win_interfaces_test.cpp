// The IP helper's adapter list as the seam's adapters: a built list for the
// field mapping, and this machine's own list. Windows only.
#ifdef _WIN32

#include "tovan/platform/win_adapters.hpp"

#include <ws2tcpip.h>

#include <cstring>
#include <deque>

#include <gtest/gtest.h>

#include "../support/fake_interfaces.hpp"
#include "tovan/platform/neighbours.hpp"

namespace tovan::platform::win {
namespace {

using testing::ip;

// Owns the pieces of a built adapter list; the system's lists are linked the same way.
struct AdapterList {
  // The nodes point at each other and at their strings and addresses by raw pointer. A deque keeps
  // references to its elements valid while emplace_back adds more; a vector would move them and
  // leave the links dangling. Elements start zeroed, so links that are not set are null and end
  // their chains.
  std::deque<IP_ADAPTER_ADDRESSES> adapters;
  std::deque<IP_ADAPTER_UNICAST_ADDRESS> unicast;
  std::deque<IP_ADAPTER_GATEWAY_ADDRESS> gateways;
  std::deque<IP_ADAPTER_DNS_SERVER_ADDRESS> dns;
  std::deque<sockaddr_in6> addrs;  // large enough for both families
  std::deque<std::wstring> texts;
  std::deque<std::string> names;

  // A colon in the text selects IPv6. The returned SOCKET_ADDRESS points into addrs, so it is
  // valid only while this list lives.
  SOCKET_ADDRESS sock(const char* text, ULONG scope = 0) {
    sockaddr_in6& sa = addrs.emplace_back();
    if (std::strchr(text, ':') != nullptr) {
      sa.sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, text, &sa.sin6_addr);
      sa.sin6_scope_id = scope;
      return {reinterpret_cast<SOCKADDR*>(&sa), sizeof(sockaddr_in6)};
    }
    // An IPv4 address is written over the start of the larger sockaddr_in6, and the length
    // returned is that of sockaddr_in.
    auto* v4 = reinterpret_cast<sockaddr_in*>(&sa);
    v4->sin_family = AF_INET;
    ::inet_pton(AF_INET, text, &v4->sin_addr);
    return {reinterpret_cast<SOCKADDR*>(v4), sizeof(sockaddr_in)};
  }
  IP_ADAPTER_ADDRESSES& adapter(ULONG index, const char* name, const wchar_t* friendly, IFTYPE type,
                                IF_OPER_STATUS status) {
    IP_ADAPTER_ADDRESSES& a = adapters.emplace_back();
    a.IfIndex = index;
    a.AdapterName = names.emplace_back(name).data();
    a.FriendlyName = texts.emplace_back(friendly).data();
    // append returns the stored string itself, so data() is taken after the text has its final
    // length and any reallocation is done.
    a.Description = texts.emplace_back(L"Adapter ").append(friendly).data();
    a.IfType = type;
    a.OperStatus = status;
    // All ones is how Windows reports an unknown link speed. A test that wants a known speed
    // overwrites both fields, as the Ethernet adapter below does.
    a.TransmitLinkSpeed = a.ReceiveLinkSpeed = ~ULONG64{0};
    // The new adapter is already in the deque, so size() - 2 is the one before it; adapters are
    // therefore linked in the order of the calls.
    if (adapters.size() > 1) adapters[adapters.size() - 2].Next = &a;
    return a;
  }
  void address(IP_ADAPTER_ADDRESSES& a, const char* text, UINT8 prefix, IP_DAD_STATE dad = IpDadStatePreferred,
               IP_SUFFIX_ORIGIN suffix = IpSuffixOriginOther, ULONG scope = 0) {
    IP_ADAPTER_UNICAST_ADDRESS& u = unicast.emplace_back();
    u.Address = sock(text, scope);
    u.OnLinkPrefixLength = prefix;
    u.DadState = dad;
    u.SuffixOrigin = suffix;
    // Each address goes to the front of the chain, so the chain runs in reverse order of the
    // calls. Adding 2001:db8::6 and then fe80::1 puts fe80::1 first, the order the test expects.
    // Gateways and DNS servers are chained the same way.
    u.Next = a.FirstUnicastAddress;
    a.FirstUnicastAddress = &u;
  }
  void gateway(IP_ADAPTER_ADDRESSES& a, const char* text) {
    IP_ADAPTER_GATEWAY_ADDRESS& g = gateways.emplace_back();
    g.Address = sock(text);
    g.Next = a.FirstGatewayAddress;
    a.FirstGatewayAddress = &g;
  }
  void dns_server(IP_ADAPTER_ADDRESSES& a, const char* text) {
    IP_ADAPTER_DNS_SERVER_ADDRESS& d = dns.emplace_back();
    d.Address = sock(text);
    d.Next = a.FirstDnsServerAddress;
    a.FirstDnsServerAddress = &d;
  }
};

TEST(WinAdapters, FieldsOfABuiltList) {
  AdapterList list;
  auto& eth = list.adapter(7, "{A1}", L"以太网", IF_TYPE_ETHERNET_CSMACD, IfOperStatusUp);
  const BYTE mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  std::memcpy(eth.PhysicalAddress, mac, 6);
  eth.PhysicalAddressLength = 6;
  eth.Mtu = 1500;
  eth.Dhcpv4Enabled = 1;
  eth.TransmitLinkSpeed = 1'000'000'000;
  eth.ReceiveLinkSpeed = 100'000'000;
  list.address(eth, "2001:db8::6", 64, IpDadStateDeprecated, IpSuffixOriginRandom);
  list.address(eth, "fe80::1", 64, IpDadStateTentative, IpSuffixOriginLinkLayerAddress, 7);
  list.address(eth, "192.168.1.20", 24);
  list.gateway(eth, "fe80::ff");
  list.gateway(eth, "192.168.1.1");
  list.dns_server(eth, "192.168.1.1");
  // This adapter is not up but still lists a gateway, which the result must leave out.
  auto& vpn = list.adapter(9, "{B2}", L"VPN", IF_TYPE_PPP, IfOperStatusLowerLayerDown);
  list.address(vpn, "10.8.0.2", 32);
  list.gateway(vpn, "10.8.0.1");
  auto& wifi = list.adapter(11, "{C3}", L"WLAN", IF_TYPE_IEEE80211, IfOperStatusUp);
  list.address(wifi, "10.0.0.5", 24);
  list.gateway(wifi, "10.0.0.1");

  // A neighbour on another adapter with the same address is not the gateway's.
  const Neighbour neighbours[] = {{9, ip("192.168.1.1"), {9, 9, 9, 9, 9, 9}},
                                  {7, ip("192.168.1.1"), {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x0f}}};
  // The row for adapter 9 comes first, so a search by address alone would return the nines; only
  // matching the index as well gives the MAC ending in 0x0f. The last argument is the local
  // address that decides which adapter is the default, here the WLAN one.
  auto got = interfaces_from(&list.adapters.front(), neighbours, ip("10.0.0.5"));
  ASSERT_EQ(got.size(), 3u);

  const NetInterface& e = got[0];
  EXPECT_EQ(e.index, 7u);
  EXPECT_EQ(e.name, "{A1}");
  EXPECT_EQ(e.friendly_name, "以太网");
  EXPECT_EQ(e.description, "Adapter 以太网");
  EXPECT_EQ(e.if_type, kIfTypeEthernet);
  EXPECT_EQ(e.oper_state, kOperUp);
  // The expected flags come from interface_flags itself, so this checks that type and state are
  // passed on, not what the individual bits are.
  EXPECT_EQ(e.flags, interface_flags(kIfTypeEthernet, true));
  EXPECT_EQ(e.mac, (MacAddress{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}));
  EXPECT_EQ(e.ipv4, (std::vector<IpPrefix>{{ip("192.168.1.20"), 24}}));
  EXPECT_EQ(e.ipv6, (std::vector<IpPrefix>{{ip("fe80::1"), 64}, {ip("2001:db8::6"), 64}}));
  // Scope ids and flags run parallel to ipv6: entry 0 belongs to fe80::1, built with scope 7, and
  // entry 1 to 2001:db8::6, which kept the default 0.
  EXPECT_EQ(e.ipv6_scope_ids, (std::vector<std::uint32_t>{7, 0}));
  // The tentative link-local address sets only the third flag; the deprecated address with a
  // random suffix sets the first two.
  EXPECT_EQ(e.ipv6_flags, (std::vector<std::array<bool, 4>>{{false, false, true, false}, {true, true, false, false}}));
  EXPECT_EQ(e.transmit_speed, 1'000'000'000u);
  EXPECT_EQ(e.receive_speed, 100'000'000u);
  EXPECT_EQ(e.mtu, 1500u);
  EXPECT_TRUE(e.dhcp_enabled);
  EXPECT_EQ(e.dns_servers, (std::vector<IpAddr>{ip("192.168.1.1")}));
  ASSERT_TRUE(e.gateway.has_value());
  EXPECT_EQ(e.gateway->ipv4, (std::vector<IpAddr>{ip("192.168.1.1")}));
  EXPECT_EQ(e.gateway->ipv6, (std::vector<IpAddr>{ip("fe80::ff")}));
  // Only the IPv4 gateway has a neighbour row here, so the MAC comes from that one and fe80::ff
  // contributes none.
  EXPECT_EQ(e.gateway->mac, (MacAddress{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x0f}));
  EXPECT_FALSE(e.is_default);

  // Down below: no gateway, whatever the list says; unknown speeds stay unknown.
  const NetInterface& v = got[1];
  EXPECT_EQ(v.oper_state, kOperLowerLayerDown);
  EXPECT_EQ(v.flags & kIfFlagUp, 0u);
  EXPECT_FALSE(v.gateway.has_value());
  EXPECT_FALSE(v.mac.has_value());
  // The speeds were left at all ones, which must become an empty value and not a huge number.
  EXPECT_FALSE(v.transmit_speed.has_value());

  const NetInterface& w = got[2];
  EXPECT_TRUE(w.is_default);
  ASSERT_TRUE(w.gateway.has_value());
  // A gateway without a neighbour row is still reported, with an all-zero MAC in place of a
  // missing value.
  EXPECT_EQ(w.gateway->mac, MacAddress{});  // no neighbour known yet
}

TEST(WinAdapters, OperationalStates) {
  const std::pair<IF_OPER_STATUS, std::uint8_t> cases[] = {
      {IfOperStatusUp, kOperUp},           {IfOperStatusDown, kOperDown},
      {IfOperStatusTesting, kOperTesting}, {IfOperStatusUnknown, kOperUnknown},
      {IfOperStatusDormant, kOperDormant}, {IfOperStatusNotPresent, kOperNotPresent},
      {IfOperStatusLowerLayerDown, kOperLowerLayerDown}};
  for (const auto& [status, want] : cases) {
    // A new list for each state keeps front() the adapter under test.
    AdapterList list;
    list.adapter(1, "{X}", L"x", IF_TYPE_ETHERNET_CSMACD, status);
    // at(0) throws when the result is empty, so a dropped adapter fails the test instead of
    // reading past the end.
    EXPECT_EQ(interfaces_from(&list.adapters.front(), {}, std::nullopt).at(0).oper_state, want) << status;
  }
}

TEST(WinAdapters, ThisMachinesListHasTheLoopbackAndTheDefault) {
  WinInterfaceSource source;
  const auto list = source.list_interfaces();
  ASSERT_FALSE(list.empty());
  bool loopback = false;
  for (const auto& n : list) {
    EXPECT_FALSE(n.name.empty());
    if (n.if_type == kIfTypeLoopback) {
      loopback = true;
      EXPECT_NE(n.flags & kIfFlagLoopback, 0u);
      EXPECT_NE(std::find(n.ipv4.begin(), n.ipv4.end(), IpPrefix{ip("127.0.0.1"), 8}), n.ipv4.end());
    }
  }
  EXPECT_TRUE(loopback);
  // The address the system would send from belongs to the adapter marked default.
  if (auto local = source.probe_local_address()) {
    // Counting catches both no default and more than one. Without a local address, as on a machine
    // with no network, the check is left out.
    int defaults = 0;
    for (const auto& n : list) defaults += n.is_default;
    EXPECT_EQ(defaults, 1) << ip_to_text(*local);
  }
}

TEST(WinNeighbours, TheTablesRowsAreUsableAddresses) {
  // Only read: resolving would send requests to this machine's network.
  for (const auto& nb : read_neighbours()) {
    // An empty table passes; the checks apply to the rows that are there. A zero index or MAC
    // could not be used to reach a neighbour.
    EXPECT_NE(nb.if_index, 0u);
    EXPECT_NE(nb.mac, MacAddress{}) << ip_to_text(nb.addr);
  }
}

TEST(WinNeighbours, AnAddressOnNoInterfaceResolvesToNothing) {
  // No interface has this index, so no request leaves the machine. Wine has
  // no resolving call at all: there the answer is nothing as well, and the
  // program goes on.
  WinNeighbourResolver resolver;
  EXPECT_EQ(resolver.resolve(0x7ffffff0, ip("192.0.2.1")), std::nullopt);
}

}  // namespace
}  // namespace tovan::platform::win
#endif
