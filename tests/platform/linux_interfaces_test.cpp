/*
 * Feeds fixed kernel text and hand-built netlink messages to the parsers of routes, neighbours,
 * addresses and TCP listeners, then checks how their results are joined into one row per network
 * adapter. The text samples mix rows that must be kept with rows that must be dropped. The binary
 * dumps are assembled message by message, then damaged or cut short to show where parsing stops
 * and what it keeps. The last test asks the running machine, so it checks just the rules that hold
 * on any Linux system.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/inet_diag.h>

#include <cstring>
#include <span>

#include "../support/fake_interfaces.hpp"
#include "tovan/platform/linux_net_tables.hpp"
#include "tovan/platform/network_identity.hpp"

namespace tovan::platform::linux_net {
namespace {

using testing::ip;

// Words as a little-endian kernel prints them.
constexpr std::string_view kRoute =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
    "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
    "wlan0\t00000000\t0100000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
    "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
    "eth1\t00000000\t0102A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"
    "bad line\n";

// The columns are destination, prefix length, source, source prefix length, next hop, metric, two
// counters, flags and device, with the numbers in hex. The first row is a default route with a
// next hop. The second has a 64-bit destination prefix (0x40), and the third has no next hop, so
// neither names a gateway.
constexpr std::string_view kIpv6Route =
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "fe800000000000000000000000000001 00000400 00000001 00000000 00000003     eth0\n"
    "20010db8000000000000000000000000 40 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 00000100 00000001 00000000 00000001     eth0\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n";

constexpr std::string_view kArp =
    "IP address       HW type     Flags       HW address            Mask     Device\n"
    "192.168.1.1      0x1         0x2         aa:bb:cc:dd:ee:0f     *        eth0\n"
    "192.168.1.9      0x1         0x0         00:00:00:00:00:00     *        eth0\n"
    "10.0.0.1         0x1         0x2         02:00:00:00:00:01     *        wlan0\n";

// After the address come interface index, prefix length, scope and flags, all in hex: 40 is a
// prefix of 64 bits.
constexpr std::string_view kIfInet6 =
    "00000000000000000000000000000001 01 80 10 80       lo\n"
    "fe80000000000000021122fffe334455 02 40 20 80     eth0\n"
    "20010db8000000000000000000000005 02 40 00 01     eth0\n"
    "20010db8000000000000000000000006 02 40 00 60     eth0\n";

// Looks at the first byte in memory of a 16-bit one, which is 1 just where the low byte comes
// first.
bool little_endian() {
  const std::uint16_t one = 1;
  return *reinterpret_cast<const std::uint8_t*>(&one) == 1;
}

TEST(LinuxNetTables, Parsers) {
  if (little_endian()) {
    EXPECT_EQ(parse_ipv4_routes(kRoute),
              (std::vector<RouteGateway>{{"eth0", ip("192.168.1.1")}, {"wlan0", ip("10.0.0.1")}}));
  }
  EXPECT_EQ(parse_ipv6_routes(kIpv6Route), (std::vector<RouteGateway>{{"eth0", ip("fe80::1")}}));
  EXPECT_EQ(parse_arp(kArp),
            (std::vector<Neighbour>{{"eth0", ip("192.168.1.1"), {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x0f}},
                                    {"wlan0", ip("10.0.0.1"), {2, 0, 0, 0, 0, 1}}}));
  auto inet6 = parse_if_inet6(kIfInet6);
  ASSERT_EQ(inet6.size(), 4u);
  // The expected values are index, address with prefix length, scope and flags, in the order of
  // the text's columns.
  EXPECT_EQ(inet6[1], (Inet6Address{2, {ip("fe80::211:22ff:fe33:4455"), 64}, 0x20, 0x80}));
  EXPECT_TRUE(parse_ipv4_routes("").empty());
  EXPECT_TRUE(parse_arp("garbage\nmore garbage here 1 2 3\n").empty());
}

TEST(LinuxNetTables, TcpListenersOfOnePort) {
  const char* tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:45E2 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4242 1 0 100 0 0 10 0\n"
      "   1: 0100007F:45E2 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 4343 1 0 20 4 30 10 -1\n"
      "   2: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4444 1 0 100 0 0 10 0\n"
      "   3: 0100007F:45E2 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 0 1 0 100 0 0 10 0\n"
      "   4: garbage\n";
  const char* tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:45E2 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 5151 1 0 100 0 0 10 0\n";
  // 0x45E2 is 17890; the established connection and the socket without an
  // inode (one in its last state) own nothing.
  EXPECT_EQ(parse_tcp_listeners(tcp, 17890), (std::vector<std::uint64_t>{4242}));
  EXPECT_EQ(parse_tcp_listeners(tcp, 8080), (std::vector<std::uint64_t>{4444}));
  // The IPv6 table has wider address columns, yet the same parser must find port, state and inode
  // in it.
  EXPECT_EQ(parse_tcp_listeners(tcp6, 17890), (std::vector<std::uint64_t>{5151}));
  EXPECT_TRUE(parse_tcp_listeners(tcp, 9).empty());
  EXPECT_TRUE(parse_tcp_listeners("", 17890).empty());
}

// Builds an adapter from the fields most cases need. The tests set the running and wireless marks
// afterwards, where they matter.
Link link(std::uint32_t index, std::string name, std::uint32_t arp_type, std::string operstate,
          std::vector<IpPrefix> v4 = {}) {
  Link l;
  l.index = index;
  l.name = std::move(name);
  l.arp_type = arp_type;
  l.operstate = std::move(operstate);
  l.ipv4 = std::move(v4);
  return l;
}

// An rtnetlink neighbour dump as the kernel writes it, in host byte order:
// message header (length, type, flags, sequence, port), the neighbour
// header (family, padding, interface index, state, flags, type), then
// attributes (length, type, value padded to four bytes).
class Dump {
 public:
  // The fixed part is 12 bytes (1+1+2+4+2+1+1), so the first attribute of a message starts 28
  // bytes in, after the 16-byte message header. The tests that damage a dump rely on that offset.
  Dump& neighbour(std::uint8_t family, std::int32_t index, std::uint16_t state, std::vector<std::uint8_t> attrs) {
    std::vector<std::uint8_t> body;
    put(body, family);
    put(body, std::uint8_t{0});
    put(body, std::uint16_t{0});
    put(body, index);
    put(body, state);
    put(body, std::uint8_t{0});
    put(body, std::uint8_t{1});
    body.insert(body.end(), attrs.begin(), attrs.end());
    return message(28, body);  // RTM_NEWNEIGH
  }
  // Type 3 is NLMSG_DONE, which ends a dump that spans several messages.
  Dump& done() { return message(3, {0, 0, 0, 0}); }
  // Type 2 is NLMSG_ERROR. Its body is a 4-byte error code and the 16-byte header of the request;
  // filled with 0xff, the code is -1, not the zero that means success.
  Dump& error() { return message(2, std::vector<std::uint8_t>(20, 0xff)); }
  Dump& message(std::uint16_t type, const std::vector<std::uint8_t>& body) {
    // The length counts the header as well as the body. Netlink starts each message on a four-byte
    // boundary; the bodies built here are multiples of four, so no padding is added between
    // messages.
    put(bytes, static_cast<std::uint32_t>(16 + body.size()));
    put(bytes, type);
    put(bytes, std::uint16_t{2});  // NLM_F_MULTI
    put(bytes, std::uint32_t{1});
    put(bytes, std::uint32_t{0});
    bytes.insert(bytes.end(), body.begin(), body.end());
    return *this;
  }
  template <class T>
  static void put(std::vector<std::uint8_t>& out, T v) {
    // Copying the raw bytes keeps the host's byte order, as netlink does, and asks nothing of the
    // alignment in the output.
    std::uint8_t b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out.insert(out.end(), b, b + sizeof(T));
  }
  std::vector<std::uint8_t> bytes;
};

// The stored length covers the 4-byte header and the value but not the padding. A 6-byte hardware
// address gets length 10 and takes up 12 bytes, so the next attribute starts aligned.
std::vector<std::uint8_t> attr(std::uint16_t type, std::vector<std::uint8_t> value) {
  std::vector<std::uint8_t> out;
  Dump::put(out, static_cast<std::uint16_t>(4 + value.size()));
  Dump::put(out, type);
  out.insert(out.end(), value.begin(), value.end());
  while (out.size() % 4) out.push_back(0);
  return out;
}

// Parts are joined without gaps, which works because attr has already padded each one.
std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Linux address family numbers, as they appear in the first byte of a neighbour or socket record.
constexpr std::uint8_t kInet = 2, kInet6 = 10, kBridge = 7;
// Attribute types of a neighbour message: address, hardware address, cache times and probe count.
// The parser needs the first two and must step over the others.
constexpr std::uint16_t kDst = 1, kLladdr = 2, kCacheinfo = 3, kProbes = 4;
// Neighbour states are separate bits, not a running count.
constexpr std::uint16_t kIncomplete = 0x01, kReachable = 0x02, kStale = 0x04, kFailed = 0x20, kNoarp = 0x40,
                        kPermanent = 0x80;

// An IPv4 address gives its first 4 bytes and an IPv6 address all 16, so the attribute's length
// follows the family.
std::vector<std::uint8_t> bytes_of(const IpAddr& a) {
  return {a.bytes.begin(), a.bytes.begin() + (a.v6 ? 16 : 4)};
}
const std::vector<std::uint8_t> kMacA{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x0f};
const std::vector<std::uint8_t> kMacB{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// Nine neighbours, of which the first three must be reported. They vary the attributes: the first
// has one between address and hardware address, and the third gives the hardware address first. No
// end message is added, so a test can append its own or leave the dump open.
Dump kernel_dump() {
  Dump d;
  d.neighbour(kInet, 2, kReachable,
              cat({attr(kDst, bytes_of(ip("192.168.1.1"))), attr(kCacheinfo, std::vector<std::uint8_t>(16, 1)),
                   attr(kLladdr, kMacA), attr(kProbes, {0, 0, 0, 0})}));
  d.neighbour(kInet6, 2, kStale, cat({attr(kDst, bytes_of(ip("fe80::1"))), attr(kLladdr, kMacB)}));
  d.neighbour(kInet6, 3, kPermanent, cat({attr(kLladdr, kMacA), attr(kDst, bytes_of(ip("2001:db8::1")))}));
  // Left out: not yet resolved, failed, no hardware address at all, a
  // bridge's forwarding entry, an address of the other family's length.
  d.neighbour(kInet, 2, kIncomplete, attr(kDst, bytes_of(ip("192.168.1.9"))));
  // This one carries a usable hardware address, so its state alone must rule it out.
  d.neighbour(kInet, 2, kFailed, cat({attr(kDst, bytes_of(ip("192.168.1.8"))), attr(kLladdr, kMacA)}));
  d.neighbour(kInet6, 1, kNoarp, cat({attr(kDst, bytes_of(ip("ff02::1"))), attr(kLladdr, {0, 0, 0, 0, 0, 0})}));
  // A permanent entry is accepted above, so here the all-zero hardware address is the reason to
  // drop it.
  d.neighbour(kInet, 2, kPermanent, cat({attr(kDst, bytes_of(ip("192.168.1.7"))), attr(kLladdr, {0, 0, 0, 0, 0, 0})}));
  d.neighbour(kBridge, 2, kPermanent, cat({attr(kLladdr, kMacA)}));
  // Marked IPv4 but carrying 16 address bytes. Taking the first four would invent a neighbour.
  d.neighbour(kInet, 2, kReachable, cat({attr(kDst, bytes_of(ip("fe80::2"))), attr(kLladdr, kMacA)}));
  return d;
}

// The names are empty because a dump identifies the adapter by index alone; the last number is
// that index.
const std::vector<Neighbour> kDumpEntries{
    {"", ip("192.168.1.1"), {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x0f}, 2},
    {"", ip("fe80::1"), {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, 2},
    {"", ip("2001:db8::1"), {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x0f}, 3},
};

TEST(LinuxNetTables, NeighbourDumpOfBothFamilies) {
  auto d = kernel_dump();
  d.done();
  NeighbourDump dump;
  parse_neighbour_dump(d.bytes, dump);
  EXPECT_TRUE(dump.done);
  EXPECT_FALSE(dump.failed);
  EXPECT_EQ(dump.entries, kDumpEntries);
}

// The result object is carried from one read to the next: entries add up, and done stays false
// until the end message arrives. Running out of bytes between messages is therefore not a failure.
TEST(LinuxNetTables, NeighbourDumpOverSeveralReads) {
  Dump first, second;
  first.neighbour(kInet, 2, kReachable, cat({attr(kDst, bytes_of(ip("192.168.1.1"))), attr(kLladdr, kMacA)}));
  second.neighbour(kInet6, 2, kStale, cat({attr(kDst, bytes_of(ip("fe80::1"))), attr(kLladdr, kMacB)})).done();
  NeighbourDump dump;
  parse_neighbour_dump(first.bytes, dump);
  EXPECT_FALSE(dump.done);
  parse_neighbour_dump(second.bytes, dump);
  EXPECT_TRUE(dump.done);
  EXPECT_EQ(dump.entries, (std::vector<Neighbour>{kDumpEntries[0], kDumpEntries[1]}));
}

TEST(LinuxNetTables, BrokenNeighbourDumps) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::size_t entries;
    bool done, failed;
  };
  auto lying_attr = kernel_dump();
  // Byte 28 is the first byte of that attribute's length. On a little-endian machine it turns 8
  // into 240, while the message is 76 bytes long. That neighbour is lost, but the message length
  // is still good, so the other two are read.
  lying_attr.bytes[16 + 12] = 0xf0;  // the first attribute claims more than its message holds
  // The call returns a reference to a temporary, and auto copies it before the temporary goes
  // away.
  auto ok_then_error = Dump().neighbour(kInet, 2, kReachable,
                                        cat({attr(kDst, bytes_of(ip("192.168.1.1"))), attr(kLladdr, kMacA)}));
  ok_then_error.error();
  auto long_header = kernel_dump();
  long_header.bytes[0] = 0xff;  // the first message claims more than was read
  long_header.bytes[1] = 0xff;
  auto short_header = kernel_dump();
  std::memset(short_header.bytes.data(), 0, 4);  // a zero length must not loop for ever
  // An entry read before an error is kept. Stray bytes too few for a header count as a failure,
  // while an empty read is neither a failure nor the end.
  const Case cases[] = {
      {"an attribute longer than its message", lying_attr.bytes, 2, false, false},
      {"an error ends the dump", ok_then_error.bytes, 1, false, true},
      {"a message longer than the read", long_header.bytes, 0, false, true},
      {"a message shorter than its header", short_header.bytes, 0, false, true},
      {"a few stray bytes", {1, 2, 3}, 0, false, true},
      {"nothing", {}, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NeighbourDump dump;
    parse_neighbour_dump(c.bytes, dump);
    EXPECT_EQ(dump.entries.size(), c.entries);
    EXPECT_EQ(dump.done, c.done);
    EXPECT_EQ(dump.failed, c.failed);
  }
  // Every cut of a good dump reads without harm.
  auto whole = kernel_dump();
  whole.done();
  // The cuts run from no bytes to the whole dump and land inside headers, attributes and padding.
  // How much survives depends on the cut, so just the upper bound of three entries is checked.
  for (std::size_t n = 0; n <= whole.bytes.size(); ++n) {
    NeighbourDump dump;
    parse_neighbour_dump(std::span(whole.bytes.data(), n), dump);
    EXPECT_LE(dump.entries.size(), kDumpEntries.size());
  }
}

// One socket of a sock_diag dump: family, state, local port, inode.
Dump& diag_socket(Dump& d, std::uint8_t family, std::uint8_t state, std::uint16_t port, std::uint32_t inode) {
  // Zeroed first, so the fields not set below have known values when the whole struct is copied
  // out.
  inet_diag_msg m{};
  m.idiag_family = family;
  m.idiag_state = state;
  // Ports are in network byte order inside the struct, unlike the other fields set here. A parser
  // that skipped the conversion would miss port 17890.
  m.id.idiag_sport = htons(port);
  // A listening socket has no peer, so its remote port is zero.
  m.id.idiag_dport = state == 10 ? 0 : htons(40000);
  m.idiag_inode = inode;
  std::vector<std::uint8_t> body(sizeof m);
  std::memcpy(body.data(), &m, sizeof m);
  return d.message(20, body);  // SOCK_DIAG_BY_FAMILY
}

TEST(LinuxNetTables, ListenerDumps) {
  // The same TCP states that the text table writes as 0A and 01.
  constexpr std::uint8_t kListening = 10, kEstablished = 1;
  Dump mixed;
  diag_socket(mixed, kInet, kListening, 17890, 4242);
  diag_socket(mixed, kInet, kEstablished, 17890, 4343);  // a connection to the port owns nothing
  diag_socket(mixed, kInet, kListening, 8080, 4444);
  diag_socket(mixed, kInet6, kListening, 17890, 5151);
  diag_socket(mixed, kInet, kListening, 17890, 0);  // in its last state
  // Matches in port and state, so the family alone must exclude it.
  diag_socket(mixed, kBridge, kListening, 17890, 6161);
  // Each variant is a copy taken at this point: mixed stays without an end message, and what is
  // added to after_done does not reach ended.
  Dump ended = mixed;
  ended.done();
  Dump after_done = ended;
  // A listener that would match, placed behind the end message, shows that parsing stops there:
  // 7171 must not appear.
  diag_socket(after_done, kInet, kListening, 17890, 7171);
  Dump errored;
  diag_socket(errored, kInet, kListening, 17890, 4242).error();
  Dump short_body;
  // Four bytes cannot hold a socket record. The message is skipped by its stated length, and the
  // end message after it is still found, so this is not a failure.
  short_body.message(20, {1, 2, 3, 4}).done();
  auto long_header = ended;
  long_header.bytes[0] = 0xff;  // the first message claims more than was read
  long_header.bytes[1] = 0xff;
  auto zero_length = ended;
  std::memset(zero_length.bytes.data(), 0, 4);  // must not loop for ever
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::uint16_t port;
    std::vector<std::uint64_t> inodes;
    bool done, failed;
  };
  const Case cases[] = {
      {"listeners of the port, both families", ended.bytes, 17890, {4242, 5151}, true, false},
      {"another port", ended.bytes, 8080, {4444}, true, false},
      {"a dump that goes on in the next read", mixed.bytes, 17890, {4242, 5151}, false, false},
      {"nothing after the end", after_done.bytes, 17890, {4242, 5151}, true, false},
      {"an error ends the dump", errored.bytes, 17890, {4242}, false, true},
      {"a message too short for a socket", short_body.bytes, 17890, {}, true, false},
      {"a message longer than the read", long_header.bytes, 17890, {}, false, true},
      {"a message shorter than its header", zero_length.bytes, 17890, {}, false, true},
      {"a few stray bytes", {1, 2, 3}, 17890, {}, false, true},
      {"nothing", {}, 17890, {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ListenerDump dump;
    // The port filters while parsing, so the same bytes give 4242 and 5151 for 17890 but 4444 for
    // 8080.
    parse_listener_dump(c.bytes, c.port, dump);
    EXPECT_EQ(dump.inodes, c.inodes);
    EXPECT_EQ(dump.done, c.done);
    EXPECT_EQ(dump.failed, c.failed);
  }
  // Every cut of a good dump reads without harm.
  for (std::size_t n = 0; n <= ended.bytes.size(); ++n) {
    ListenerDump dump;
    parse_listener_dump(std::span(ended.bytes.data(), n), 17890, dump);
    EXPECT_LE(dump.inodes.size(), 2u);
  }
}

TEST(LinuxNetTables, AssembleMatchesDumpedNeighboursByIndex) {
  Tables t;
  t.routes4 = {{"eth0", ip("192.168.1.1")}};
  t.routes6 = {{"eth1", ip("fe80::1")}};
  t.neighbours = {{"", ip("192.168.1.1"), {9, 9, 9, 9, 9, 9}, 3}, {"", ip("192.168.1.1"), {1, 1, 1, 1, 1, 1}, 2},
                  {"", ip("fe80::1"), {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, 3}};
  auto rows = assemble({link(2, "eth0", 1, "up"), link(3, "eth1", 1, "up")}, t, std::nullopt);
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_TRUE(rows[0].gateway && rows[1].gateway);
  EXPECT_EQ(format_mac_address(rows[0].gateway->mac), "01:01:01:01:01:01");
  EXPECT_EQ(format_mac_address(rows[1].gateway->mac), "02:11:22:33:44:55");  // an IPv6 gateway's
}

TEST(LinuxNetTables, Assemble) {
  Tables t;
  t.inet6 = parse_if_inet6(kIfInet6);
  // The eth0 route is listed twice on purpose: the gateway must still show one IPv4 address. No
  // neighbour entry exists for eth1's gateway.
  t.routes4 = {{"eth0", ip("192.168.1.1")}, {"eth0", ip("192.168.1.1")}, {"eth1", ip("10.9.0.1")},
               {"wlan0", ip("10.0.0.1")}};
  t.routes6 = parse_ipv6_routes(kIpv6Route);
  // These neighbours come from text and carry adapter names, so here the join goes by name, not by
  // index.
  t.neighbours = parse_arp(kArp);
  // 772 is the kernel's hardware type for loopback, 1 is Ethernet and 65534 is a device with no
  // link-layer header.
  auto lo = link(1, "lo", 772, "unknown", {{ip("127.0.0.1"), 8}});
  lo.running = true;
  auto eth0 = link(2, "eth0", 1, "up", {{ip("192.168.1.20"), 24}});
  auto eth1 = link(3, "eth1", 1, "up", {{ip("10.9.0.5"), 24}});
  auto wlan0 = link(4, "wlan0", 1, "down", {{ip("10.0.0.7"), 24}});
  // The hardware type is 1, as for a wired adapter, so this mark is what makes the row wireless.
  wlan0.wireless = true;
  auto tun = link(5, "tun0", 65534, "unknown");

  // The last argument is eth0's own address, which makes its row the default one and leaves eth1
  // unmarked.
  auto rows = assemble({lo, eth0, eth1, wlan0, tun}, t, ip("192.168.1.20"));
  ASSERT_EQ(rows.size(), 5u);

  EXPECT_EQ(rows[0].if_type, kIfTypeLoopback);
  EXPECT_EQ(rows[0].oper_state, kOperUp);  // loopback reports no state; carrier counts
  EXPECT_EQ(rows[0].flags, kIfFlagUp | kIfFlagLoopback | kIfFlagMulticast);
  EXPECT_FALSE(rows[0].gateway);

  EXPECT_TRUE(rows[1].is_default);
  ASSERT_TRUE(rows[1].gateway);
  EXPECT_EQ(rows[1].gateway->ipv4, std::vector<IpAddr>{ip("192.168.1.1")});
  // Gateways from both route tables are gathered into one entry per adapter.
  EXPECT_EQ(rows[1].gateway->ipv6, std::vector<IpAddr>{ip("fe80::1")});
  EXPECT_EQ(format_mac_address(rows[1].gateway->mac), "aa:bb:cc:dd:ee:0f");
  // The table holds four addresses, and the three with index 2 belong here; ::1 has index 1.
  ASSERT_EQ(rows[1].ipv6.size(), 3u);
  // The link-local address needs the adapter's index as its scope, because the same address may
  // exist on several links. The two global ones get zero.
  EXPECT_EQ(rows[1].ipv6_scope_ids, (std::vector<std::uint32_t>{2, 0, 0}));
  EXPECT_EQ(rows[1].ipv6_flags[1], (std::array<bool, 4>{false, true, false, false}));
  // The flags 0x60 are the bits 0x20 and 0x40, which set the first and third marks; 0x01 sets the
  // second in the row above.
  EXPECT_EQ(rows[1].ipv6_flags[2], (std::array<bool, 4>{true, false, true, false}));

  // A gateway nobody has resolved yet: present, MAC unknown.
  ASSERT_TRUE(rows[2].gateway);
  EXPECT_EQ(format_mac_address(rows[2].gateway->mac), "00:00:00:00:00:00");
  EXPECT_FALSE(rows[2].is_default);

  // A down adapter keeps its addresses but has no gateway.
  EXPECT_EQ(rows[3].if_type, kIfTypeWireless);
  EXPECT_EQ(rows[3].oper_state, kOperDown);
  EXPECT_EQ(rows[3].ipv4.size(), 1u);
  EXPECT_FALSE(rows[3].gateway);

  EXPECT_EQ(rows[4].if_type, kIfTypeTunnel);
  // Unlike the loopback, which was marked running, this adapter gives nothing to settle its
  // unknown state.
  EXPECT_EQ(rows[4].oper_state, kOperUnknown);
}

// This machine's own adapters: only the shape of the answer is known.
TEST(LinuxInterfaces, ThisMachinesAdaptersHaveTheExpectedShape) {
  LinuxInterfaceSource source;
  auto rows = source.list_interfaces();
  ASSERT_FALSE(rows.empty());  // every Linux machine has a loopback
  bool saw_loopback = false;
  std::size_t defaults = 0;
  for (const auto& n : rows) {
    SCOPED_TRACE(n.name);
    EXPECT_GT(n.index, 0u);
    EXPECT_FALSE(n.name.empty());
    // Scope ids and flags are parallel to the addresses and read by the same position, so the
    // lengths must agree.
    EXPECT_EQ(n.ipv6.size(), n.ipv6_scope_ids.size());
    EXPECT_EQ(n.ipv6.size(), n.ipv6_flags.size());
    for (const auto& a : n.ipv4) EXPECT_LE(a.prefix_len, 32);
    for (const auto& a : n.ipv6) EXPECT_LE(a.prefix_len, 128);
    if (n.gateway) {
      EXPECT_EQ(n.oper_state, kOperUp);
    }
    saw_loopback = saw_loopback || (n.flags & kIfFlagLoopback);
    // The bool adds 0 or 1. A machine without a network may have no default adapter, so the check
    // below allows zero but not two.
    defaults += n.is_default;
  }
  EXPECT_TRUE(saw_loopback);
  EXPECT_LE(defaults, 1u);
  const auto fp = network_fingerprint(source);
  // The fingerprint is 32 bytes written as lowercase hex, whatever adapters the machine has.
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace tovan::platform::linux_net
