#pragma once
// Reading and writing IP addresses in their standard text forms, and masking
// them to a network prefix. Written here rather than taken from the C library:
// core stays free of OS headers, and the C library writes IPv4-compatible IPv6
// addresses in dotted form, which is not the form rule values use.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovan {

struct IpAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // an IPv4 address uses the first 4

  unsigned bit_count() const { return v6 ? 128 : 32; }
  bool operator==(const IpAddr&) const = default;
};

// Dotted decimal: four parts of 1 to 3 digits, each at most 255, no leading zeros.
std::optional<IpAddr> parse_ipv4(std::string_view text);

// Hexadecimal groups with at most one "::", an IPv4 tail allowed, no zone index.
std::optional<IpAddr> parse_ipv6(std::string_view text);

// IPv4 first, then IPv6.
std::optional<IpAddr> parse_ip(std::string_view text);

// The address with every bit beyond the first `prefix` bits cleared.
IpAddr mask_to_prefix(IpAddr addr, unsigned prefix);

// Dotted decimal for IPv4. For IPv6: lower-case groups without leading zeros,
// the longest run of two or more zero groups (the first of equal runs) as "::",
// and an IPv4-mapped address as "::ffff:" followed by dotted decimal.
std::string ip_to_text(const IpAddr& addr);

}  // namespace tovan
