/*
 * Checks the reading, writing and masking of IP addresses by tables. Text goes through parse_ip
 * and back through ip_to_text, so a row shows both whether a form is accepted and the standard
 * form it comes out in. Masking works on parsed addresses, and its result is compared as text.
 */
#include "tovan/core/ip_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovan {
namespace {

// nullopt means the text was refused, which lets accepted and refused rows share one table.
std::optional<std::string> round_trip(const std::string& text) {
  auto addr = parse_ip(text);
  if (!addr) return std::nullopt;
  return ip_to_text(*addr);
}

TEST(IpText, ReadsAndWritesTheStandardForms) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      // longest run wins, the first of equal runs wins
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"0:0:1::", "0:0:1::"},
      // a single zero group stays
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      // mapped addresses in dotted form, compatible ones in hex groups
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::FFFF:102:304", "::ffff:1.2.3.4"},
      {"0:0:0:0:0:ffff:0.0.0.0", "::ffff:0.0.0.0"},
      {"::1.2.3.4", "::102:304"},
      {"::ffff:0:1.2.3.4", "::ffff:0:102:304"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      // refused
      {"", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"01.2.3.4", std::nullopt},
      {"1..3.4", std::nullopt},
      {"1.2.3.4.", std::nullopt},
      {"1.2.3.-4", std::nullopt},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"1:2:3:4:5:6:7", std::nullopt},
      {"1:2:3:4:5:6:7:8::", std::nullopt},
      {"::1:2:3:4:5:6:7:8", std::nullopt},
      {"1:::2", std::nullopt},
      {"1::2::3", std::nullopt},
      {":1::", std::nullopt},
      {"1:", std::nullopt},
      {"12345::", std::nullopt},
      {"::g", std::nullopt},
      {"1.2.3.4::", std::nullopt},
      {"::1.2.3.4:5", std::nullopt},
      {"1:2:3:4:5:6:7:1.2.3.4", std::nullopt},
      {"::1.2.3", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"[::1]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.in), c.out) << c.in;
}

TEST(IpText, MaskClearsEveryBitBeyondThePrefix) {
  struct Case {
    const char* in;
    unsigned prefix;
    const char* out;
  };
  // For a mapped address the prefix counts from the start of its 128 bits: 120 clears the last
  // byte, while 95 also takes a bit from ffff, giving fffe, so the result is no longer mapped and
  // comes out in hex. With prefix 35 the third group keeps its top three bits, e000.
  const Case cases[] = {
      {"10.1.2.3", 8, "10.0.0.0"},
      {"1.2.3.255", 25, "1.2.3.128"},
      {"1.2.3.4", 32, "1.2.3.4"},
      {"1.2.3.4", 0, "0.0.0.0"},
      {"2001:db8::1", 32, "2001:db8::"},
      {"2001:db8:ffff:ffff::1", 35, "2001:db8:e000::"},
      {"::ffff:1.2.3.4", 120, "::ffff:1.2.3.0"},
      {"::ffff:1.2.3.4", 95, "::fffe:0:0"},
      {"ffff::1", 128, "ffff::1"},
      {"ffff::1", 0, "::"},
  };
  for (const auto& c : cases) {
    auto addr = parse_ip(c.in);
    ASSERT_TRUE(addr) << c.in;
    EXPECT_EQ(ip_to_text(mask_to_prefix(*addr, c.prefix)), c.out) << c.in << "/" << c.prefix;
  }
}

}  // namespace
}  // namespace tovan
