/*
 * Pins down what a log line looks like after masking. Listed names are replaced first, as plain
 * substrings and in list order; then links, addresses, hosts and ids are recognised by their shape
 * and become placeholders. Names can be passed as a list or as a prepared RedactNames, and both
 * must give the same text. The two shape predicates, is_ip_literal and is_id_like, are also tested
 * directly at their limits.
 */
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tovan/core/redact.hpp"

namespace tovan {
namespace {

struct Case {
  const char* text;
  const char* want;  // null: unchanged
};

// Every case runs with one node name in the list.
const Case kTable[] = {
    {"connect 1.2.3.4:443 ok", "connect <ip> ok"},
    {"host 10.0.0.1:17890.", "host <ip>."},
    {"fetch alpha.lan failed", "fetch <host> failed"},
    {"fetch alpha.lan:443 failed", nullptr},
    {"to alpha.lan:", "to <host>:"},
    {"name=alpha.lan", "name=<host>"},
    {"(alpha.lan)", "(<host>)"},
    {"Hello.World", "<host>"},
    {"state.json damaged", nullptr},
    {"STATE.JSON", "<host>"},
    {"version 1.1.4", nullptr},
    {"a.b", nullptr},
    {"a..b.lan", nullptr},
    {"id 0123456789abcdef.", "id <id>."},
    {"abcdefabcdefabcd", nullptr},
    {"x_0123456789ab_y", "<id>"},
    {"uuid 0a1b2c3d-e89b-12d3-a456-0a1b2c3d4e5f", "uuid <id>"},
    {"link=vless://a.b:443?x=1,next", "<url>,next"},
    {"[1.2.3.4]", "<ip>"},
    {"[1.2.3.4]:80", nullptr},
    {"[2001:db8::1]", "<ip>"},
    {"[2001:db8::1]:443", nullptr},
    {"fe80::1%eth0", "<ip>"},
    {"::1", "<ip>"},
    {"aa:bb:cc:dd:ee:ff", "<ip>"},
    {"retry at 12:34:56", "retry at <ip>"},
    {"12:34:56.789", nullptr},
    {"192.168.001.256", nullptr},
    {"sub-0123456789abcdef.bin", "<host>"},
    {"节点.alpha.lan", nullptr},
    {"node t-3f9a0c1b2d down", "node <name> down"},
    {"node t-00000000aa down", nullptr},
    {"香港 01", nullptr},
    {"at src\\engine.rs:835: boom", nullptr},
    {"-.-", nullptr},
    // beyond the basic table
    {"", nullptr},
    {" \t(),<>`\"'", nullptr},
    {"t-3f9a0c1b2dt-3f9a0c1b2d", "<name><name>"},  // inside a longer word, twice
    {"get https://user:pw@10.1.2.3:8443/p?q=1#f then", "get <url> then"},
    {"a\xE3\x80\x80https://x.y\xC2\xA0z", "a\xE3\x80\x80<url>\xC2\xA0z"},  // Unicode spaces delimit links
    {"ok 1.2.3.4\xE2\x80\x83x", "ok <ip>\xE2\x80\x83x"},
    {"bad \xFF\xFE 1.2.3.4 \xC3", "bad \xFF\xFE <ip> \xC3"},  // invalid UTF-8 passes through
    {"1.2.3.4.5", nullptr},
    {"8.8.8.8---", "<ip>---"},
    {"::", nullptr},  // no hex digit
    {"DEADBEEF0123", "<id>"},
};

TEST(RedactLine, Table) {
  const std::vector<std::string> names = {"t-3f9a0c1b2d"};
  for (const auto& c : kTable) {
    // A null want stands for the input itself, so these rows prove that the line comes back byte
    // for byte.
    const std::string want = c.want ? c.want : c.text;
    EXPECT_EQ(redact_line(c.text, names), want) << "text: " << c.text;
  }
}

TEST(RedactLine, ShortAndBlankNamesAreNeverReplaced) {
  // Length is judged after trimming, Unicode spaces included: the third name trims to "x". An
  // empty or one-character name would match all over ordinary text.
  const std::vector<std::string> names = {"a", " b\t", "\xE3\x80\x80x\xC2\xA0", "", "   "};
  EXPECT_EQ(redact_line("a b x  c", names), "a b x  c");
  // The untrimmed name is what is searched for.
  const std::vector<std::string> padded = {" hk "};
  EXPECT_EQ(redact_line("via hk, now", padded), "via hk, now");
  // The match " hk " takes one of the two spaces on each side, which leaves one on each side of
  // the placeholder.
  EXPECT_EQ(redact_line("via  hk  now", padded), "via <name> now");
}

TEST(RedactLine, NamesApplyInOrderOnEachOthersResult) {
  // The second name only exists once the first has been replaced.
  const std::vector<std::string> names = {"ab", "<name>c"};
  EXPECT_EQ(redact_line("xabc", names), "x<name>");
  // An earlier replacement can also use up a later name's occurrence.
  const std::vector<std::string> overlapping = {"abc", "bcd", "e>d"};
  // Step by step: "abc" gives "<name>d bcd", "bcd" then finds only the second word, and "e>d"
  // matches across the end of the first placeholder, leaving "<nam" in front of the new one.
  EXPECT_EQ(redact_line("abcd bcd", overlapping), "<nam<name> <name>");
  const std::vector<std::string> closing = {"ab", "e>d"};
  EXPECT_EQ(redact_line("abd", closing), "<nam<name>");
  EXPECT_EQ(redact_line("node t-3f9a0c1b2d down", {}), "node t-3f9a0c1b2d down");
}

// The prepared names must mask exactly what the list does, name by name.
TEST(RedactNames, MasksWhatTheListMasks) {
  const std::vector<std::vector<std::string>> lists = {
      {},
      {"t-3f9a0c1b2d"},
      {"t-3f9a0c1b2d", "t-0a1b2c3d4e", "t-3f9a0c1b2d", "", "a"},
      // Not all proxy names: the list is replaced name by name.
      {"t-3f9a0c1b2d", "ab", "<name>c"},
      {"t-3F9A0C1B2D"},
      {"t-3f9a0c1b2", "t-3f9a0c1b2d0"},
      {"t-3f9a0c1b2d", " hk "},
  };
  const char* const texts[] = {
      "node t-3f9a0c1b2d down",
      "t-3f9a0c1b2dt-0a1b2c3d4e,t-3f9a0c1b2d",
      "xt-3f9a0c1b2d0 and t-t-3f9a0c1b2d and t-3f9a0c1b2",
      "t-3F9A0C1B2D up",
      "via  hk  t-0a1b2c3d4e at 10.0.0.1:443",
      "abc t-3f9a0c1b2d",
      "t-3f9a0c1b2",
      "",
      "t",
  };
  for (const auto& list : lists) {
    const RedactNames prepared(list);
    for (const char* text : texts) {
      // The list overload serves as the reference here. Agreement alone would also hold if both
      // were wrong, hence the literal expectation after the loops.
      EXPECT_EQ(redact_line(text, prepared), redact_line(text, list)) << "text: " << text;
    }
  }
  const RedactNames names(std::vector<std::string>{"t-3f9a0c1b2d", "t-0a1b2c3d4e"});
  EXPECT_EQ(redact_line("t-3f9a0c1b2dt-0a1b2c3d4e,t-00000000aa", names), "<name><name>,t-00000000aa");
}

// The engine's lists are large; every one of their names is masked.
TEST(RedactNames, LargeListOfProxyNames) {
  std::vector<std::string> list;
  for (unsigned i = 0; i < 20000; ++i) {
    char name[13];
    // "t-" plus ten digits plus the terminator fills the 13 bytes exactly. The multiplier is odd,
    // so the products, which wrap at 32 bits, differ for each i.
    std::snprintf(name, sizeof name, "t-%010x", i * 2654435761u);
    list.emplace_back(name);
  }
  const RedactNames names(list);
  for (std::size_t i = 0; i < list.size(); i += 997) {
    EXPECT_EQ(redact_line("line " + list[i] + " slow", names), "line <name> slow");
  }
  // A 32-bit value fills at most eight of the ten digits, so every listed name starts with "t-00"
  // and this one cannot be among them.
  EXPECT_EQ(redact_line("line t-ffffffffff slow", names), "line t-ffffffffff slow");
}

TEST(RedactToken, KeepsTheTailAfterAPlaceholder) {
  const std::vector<std::string> none;
  EXPECT_EQ(redact_line("at alpha.lan.: up", none), "at <host>.: up");
  EXPECT_EQ(redact_line("at ... up", none), "at ... up");
  // "://" after a scheme is enough to make a link, even with nothing behind it; a single slash is
  // not.
  EXPECT_EQ(redact_line("at a:// up", none), "at <url> up");
  EXPECT_EQ(redact_line("at a:/b up", none), "at a:/b up");
}

TEST(IsIpLiteral, DigitsAndRanges) {
  EXPECT_TRUE(is_ip_literal("0.0.0.0"));
  EXPECT_TRUE(is_ip_literal("255.255.255.255"));
  EXPECT_TRUE(is_ip_literal("001.02.3.4"));
  EXPECT_FALSE(is_ip_literal("1.2.3"));
  EXPECT_FALSE(is_ip_literal("1.2.3.4."));
  // Leading zeros are fine up to three digits per part. 0004 fails on its length, not its value.
  EXPECT_FALSE(is_ip_literal("1.2.3.0004"));
  EXPECT_FALSE(is_ip_literal("1.2.3.256"));
  EXPECT_FALSE(is_ip_literal("1.2.3.a"));
  EXPECT_FALSE(is_ip_literal(""));
}

// An id needs at least 12 characters, all hex in either case, with at least one decimal digit, so
// that words made of a to f are left alone.
TEST(IsIdLike, LengthHexAndADigit) {
  EXPECT_TRUE(is_id_like("0123456789ab"));
  EXPECT_TRUE(is_id_like("ABCDEF01234A"));
  EXPECT_FALSE(is_id_like("0123456789a"));
  EXPECT_FALSE(is_id_like("abcdefabcdef"));
  EXPECT_FALSE(is_id_like("0123456789ag"));
}

TEST(RedactLine, LongTextIsHandledWhole) {
  std::string text;
  std::string want;
  for (int i = 0; i < 5000; ++i) {
    // Each round holds three kinds of placeholder, and 5000 rounds make 265,000 characters, so a
    // length limit or a lost position would show up in the comparison.
    text += "peer 10.0.0.1:443 via alpha.lan id 0123456789abcdef; ";
    want += "peer <ip> via <host> id <id>; ";
  }
  EXPECT_EQ(redact_line(text, {}), want);
}

}  // namespace
}  // namespace tovan
