/*
 * Checks how a subscription response becomes nodes plus account data. read_subscription_response
 * judges the status, then the body size, and takes usage, server time and refresh hours from the
 * headers. decode_subscription reads the body as plain links or as base64 of them, skips lines
 * that fail and drops repeats. An empty body is accepted only if the usage data show the plan used
 * up or expired. The local time is an argument, so no test depends on the clock, and the helpers
 * at the top turn one good body into its base64 variants.
 */
#include "tovan/core/subscription.hpp"

#include <gtest/gtest.h>

#include "tovan/core/node_link.hpp"
#include "../support/base64.hpp"

namespace tovan {
namespace {

using tovan::test::base64;

// Strips the trailing padding, giving the short form that some encoders write.
std::string unpadded(std::string s) {
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Swaps the two characters in which the URL-safe alphabet differs; padding is left as it is.
std::string url_safe(std::string s) {
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

// Ends every piece with CRLF, the last one included, so the body also has a trailing line break.
// 76 is the usual MIME line width.
std::string wrapped(std::string_view s, std::size_t width = 76) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += width) out += std::string(s.substr(i, width)) + "\r\n";
  return out;
}

// Two links whose base64 has both alphabets' special characters and padding.
const std::string kTwoLinks =
    "vless://11111111-2222-3333-4444-555555555555@a.example:443?type=ws&path=%2F%3F%3E%3F"
    "&security=tls&sni=s.example#%E9%A6%99%E6%B8%AF%20%3F%3E%3F%3F01x\n"
    "hysteria2://secret@[2001:db8::2]:443,20000-30000?sni=h.example&obfs=salamander#hy~?";

// A missing list and an empty one both come out as an empty vector, so a test that must tell them
// apart has to check the optional itself.
std::vector<std::string> names(const std::optional<std::vector<Node>>& nodes) {
  std::vector<std::string> out;
  if (nodes) {
    for (const Node& n : *nodes) out.push_back(n.name);
  }
  return out;
}

TEST(DecodeSubscription, Base64InAllFourFormsAndWrapped) {
  const std::string std_padded = base64(kTwoLinks);
  // Without padding and a special character in the text, the unpadded and URL-safe variants would
  // equal the plain one and test nothing.
  ASSERT_NE(std_padded.find('='), std::string::npos);
  ASSERT_NE(std_padded.find_first_of("+/"), std::string::npos);
  // The names come from the part after # with its percent escapes decoded.
  const std::vector<std::string> want = {"香港 ?>??01x", "hy~?"};
  const std::string bodies[] = {
      std_padded,
      unpadded(std_padded),
      url_safe(std_padded),
      url_safe(unpadded(std_padded)),
      wrapped(std_padded),
      wrapped(url_safe(unpadded(std_padded))),
      "\n  " + wrapped(std_padded, 64) + " \t\n",
  };
  for (const std::string& body : bodies) EXPECT_EQ(names(decode_subscription(body)), want) << body;
}

TEST(DecodeSubscription, RefusesLooseBase64) {
  const std::string good = base64("vless://u@h.example:443#a");  // 26 bytes: "==" padding
  ASSERT_EQ(good.substr(good.size() - 2), "==");
  ASSERT_TRUE(decode_subscription(good));
  // Non-zero bits after the last byte, in every form.
  std::string stray = good;
  // A group holding one byte ends in a character with four unused bits, which must be zero. The
  // final "a" encodes as YQ==, and turning Q into R sets the lowest of those bits without leaving
  // the alphabet.
  stray[stray.size() - 3] = static_cast<char>(stray[stray.size() - 3] + 1);
  const std::string bad_bodies[] = {
      stray,
      unpadded(stray),
      url_safe(stray),
      good.substr(0, good.size() - 1),        // padding cut short
      good + "=",                             // too much padding
      good.substr(0, good.size() - 2) + "=A",  // padding inside
      "A" + unpadded(good),                   // length 4k+1
      std::string(good).replace(1, 1, "-").replace(2, 1, "/"),  // mixed alphabets
      base64("\xff\xfe not utf-8"),
  };
  for (const std::string& body : bad_bodies) EXPECT_FALSE(decode_subscription(body)) << body;
}

// Three characters in the last group: two bytes, and its low two bits must be clear.
TEST(DecodeSubscription, OnePaddingCharacterAndItsStrayBits) {
  const std::string good = base64("vless://u@h.example:443#ab");
  // Together with the next check this makes sure that there is exactly one padding character. The
  // last group is "ab", encoded as YWI=.
  ASSERT_EQ(good.substr(good.size() - 2, 1).find('='), std::string::npos);
  ASSERT_EQ(good.back(), '=');
  EXPECT_EQ(names(decode_subscription(good)), std::vector<std::string>{"ab"});
  EXPECT_EQ(names(decode_subscription(unpadded(good))), std::vector<std::string>{"ab"});
  std::string stray = good;
  char& last = stray[stray.size() - 2];
  ASSERT_EQ(std::string_view("+/9Zz").find(last), std::string_view::npos);  // one more stays in the alphabet
  last = static_cast<char>(last + 1);
  EXPECT_FALSE(decode_subscription(stray));
  EXPECT_FALSE(decode_subscription(unpadded(stray)));
}

// A line that does not parse is skipped without spoiling its neighbours. What makes two nodes the
// same leaves out the name after #, but takes in the kind and the ws path.
TEST(DecodeSubscription, PlainListsAndRepeats) {
  struct Case {
    std::string body;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"vless://u@a.example:1#one\r\n\r\n  hy2://p@b.example:2#two  \r\n", {"one", "two"}},
      // a base64 line among links is just a failing link
      {"vless://u@a.example:1#one\n" + base64("vless://u@c.example:3#three"), {"one"}},
      // the same line under two names: the first wins
      {"vless://u@a.example:1#first\nvless://u@a.example:1#second", {"first"}},
      // ws paths are part of the identity
      {"vless://u@a.example:1?type=ws&path=/a#a\nvless://u@a.example:1?type=ws&path=/b#b",
       {"a", "b"}},
      // kinds are part of the identity
      {"vless://u@a.example:1#v\nhy2://p@a.example:1#h", {"v", "h"}},
      {"vless://u@a.example:1?type=h2#skip\nbogus://x\nhy2://p@b.example:-1#bad\n"
       "vless://u@a.example:1?security=reality#nopbk",
       {}},
      {"", {}},
      {"   \n\t", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(names(decode_subscription(c.body)), c.want) << c.body;
  // Checks the optional directly: a body without a usable link gives no list, not an empty one.
  EXPECT_FALSE(decode_subscription("only garbage"));
}

// Enough lines to outgrow every first guess at the list's size: each kept
// once, in the order first seen, whatever the repeats around it.
TEST(DecodeSubscription, ManyRepeatsKeepTheFirstOfEach) {
  std::string body;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 3000; ++i) {
      // The name carries the round, so the result shows which copy was kept. Rounds 1 and 2 bring
      // no new nodes.
      body += "vless://u@n" + std::to_string(i) + ".example:443?type=ws&path=/p#r" + std::to_string(round) + "-" +
              std::to_string(i) + "\n";
      // The same node 9000 times under different names; only h0-0, the first, may survive.
      body += "hy2://p@same.example:443#h" + std::to_string(round) + "-" + std::to_string(i) + "\n";
    }
  }
  const auto nodes = decode_subscription(base64(body));
  ASSERT_TRUE(nodes);
  // 3000 different vless nodes and the one shared hy2 node.
  ASSERT_EQ(nodes->size(), 3001u);
  // h0-0 stands second because its line directly follows r0-0 in the body.
  std::vector<std::string> want = {"r0-0", "h0-0"};
  for (int i = 1; i < 3000; ++i) want.push_back("r0-" + std::to_string(i));
  EXPECT_EQ(names(nodes), want);
}

TEST(DecodeSubscription, InvalidUtf8InAPlainBodyIsReplaced) {
  // The literal is split because b is a hex digit and would otherwise become part of the escape.
  // Unlike base64 content, which is refused when it is not UTF-8, a plain body keeps its node and
  // gets U+FFFD in place of the bad byte.
  const auto nodes = decode_subscription("vless://u@a.example:1#a\xff" "b");
  ASSERT_TRUE(nodes);
  EXPECT_EQ((*nodes)[0].name, "a\uFFFDb");
}

TEST(RemoveWhitespace, DropsEveryUnicodeWhiteSpace) {
  // U+200B has no White_Space property in Unicode despite its name, so it stays; the ideographic
  // space, the no-break space and the line separator go.
  EXPECT_EQ(remove_whitespace(" a\tb\r\nc\u3000d\u00A0e\u2028f\u200Bg "), "abcdef\u200Bg");
}

// The last member of UserInfo collects a bit for each field that was given but could not be read:
// 1 upload, 2 download, 4 total, 8 expire. A bit stays set even if a later value reads well, as in
// "upload=5; upload=x; upload=6", which gives 6 with bit 1. If no field reads at all, there is no
// result.
TEST(ParseSubscriptionUserinfo, Values) {
  struct Case {
    std::string text;
    std::optional<UserInfo> want;
  };
  const Case cases[] = {
      {"upload=10; download=20; total=30; expire=1700000000", UserInfo{10, 20, 30, 1700000000, 0}},
      {" UPLOAD = 1024.0 ;Download=+5", UserInfo{1024, 5, 0, 0, 0}},
      {"upload=1024.5; total=7", UserInfo{0, 0, 7, 0, UserInfo::kUploadUnknown}},
      {"upload=abc; download=; total=30", UserInfo{0, 0, 30, 0, 1 | 2}},
      {"upload=5; upload=x; upload=6", UserInfo{6, 0, 0, 0, 1}},
      {"expire=-5; total=18446744073709551615", UserInfo{0, 0, UINT64_MAX, -5, 0}},
      {"total=18446744073709551616; expire=1", UserInfo{0, 0, 0, 1, 4}},
      {"expire=9223372036854775808; upload=1", UserInfo{1, 0, 0, 0, 8}},
      {"expire=-9223372036854775808", UserInfo{0, 0, 0, INT64_MIN, 0}},
      {"upload=-1; download=1", UserInfo{0, 1, 0, 0, 1}},
      {"expire=+-1; download=1", UserInfo{0, 1, 0, 0, 8}},
      {"foo=1; =2; noequals; upload", std::nullopt},
      {"upload=abc", std::nullopt},  // the flags go with it
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_subscription_userinfo(c.text), c.want) << c.text;
}

TEST(ParseHttpDate, ThreeForms) {
  constexpr std::int64_t k1994 = 784111777;
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), k1994);
  EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), k1994);
  EXPECT_EQ(parse_http_date("Sun Nov  6 08:49:37 1994"), k1994);
  EXPECT_EQ(parse_http_date("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
  EXPECT_EQ(parse_http_date("Tue, 29 Feb 2000 23:59:59 GMT"), 951868799);
  // A two-digit year 69 is taken as 2069, while 94 above means 1994. The weekday agrees with that
  // choice, as 31 December 2069 is a Tuesday.
  EXPECT_EQ(parse_http_date("Tuesday, 31-Dec-69 23:59:59 GMT"), 3155759999);  // 2069
  EXPECT_EQ(parse_http_date("Wed, 31 Dec 1969 23:59:59 GMT"), -1);
  // The second text is wrong in its weekday alone, since 6 November 1994 was a Sunday. Case and
  // the width of the day matter, and the date must exist: 1900 was no leap year, unlike 2000
  // above.
  for (const char* bad : {"", "Mon, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 UTC",
                          "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 31 Nov 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 24:00:00 GMT", "Mon, 29 Feb 1900 00:00:00 GMT",
                          "Sun, 06 nov 1994 08:49:37 GMT", "Sun Nov 06 08:49:37 1994x",
                          "1994-11-06T08:49:37Z"}) {
    EXPECT_FALSE(parse_http_date(bad)) << bad;
  }
}

const std::string kLink = "vless://u@a.example:443#a";

// 429 and the 5xx codes give Net, the other codes outside 2xx Invalid. The last row shows that the
// status is judged before the size: an oversized 503 is still Net.
TEST(ReadSubscriptionResponse, StatusAndSize) {
  struct Case {
    std::uint16_t status;
    std::size_t size;
    std::optional<FetchError> want;  // nothing: read
  };
  const Case cases[] = {
      {200, 100, std::nullopt},
      {204, 100, std::nullopt},
      {299, 100, std::nullopt},
      {429, 100, FetchError::Net},
      {500, 100, FetchError::Net},
      {503, 100, FetchError::Net},
      {599, 100, FetchError::Net},
      {404, 100, FetchError::Invalid},
      {301, 100, FetchError::Invalid},
      {199, 100, FetchError::Invalid},
      {300, 100, FetchError::Invalid},
      {200, kSubscriptionBodyLimit, std::nullopt},
      {200, kSubscriptionBodyLimit + 1, FetchError::Invalid},
      {503, kSubscriptionBodyLimit + 1, FetchError::Net},
  };
  for (const Case& c : cases) {
    // The link first, then blanks up to the size: the body is otherwise good.
    std::string body = kLink;
    // The link has 25 bytes, so a size of 100 adds 75 blanks. They are trimmed when the body is
    // read and leave one node.
    body.resize(c.size, ' ');
    const auto r = read_subscription_response(c.status, {}, body, 1000);
    if (c.want) {
      ASSERT_FALSE(r) << c.status << " " << c.size;
      EXPECT_EQ(r.error(), *c.want) << c.status << " " << c.size;
    } else {
      ASSERT_TRUE(r) << c.status << " " << c.size;
      EXPECT_EQ(r->nodes.size(), 1u);
    }
  }
}

// Header names match in any case, and the first of two equal names wins, so the second upload=9
// has no effect. The interval may carry blanks and a plus sign.
TEST(ReadSubscriptionResponse, Headers) {
  const HttpHeaders headers = {
      {"Subscription-UserInfo", "upload=1; download=2; total=3; expire=4"},
      {"subscription-userinfo", "upload=9"},
      {"DATE", "Sun, 06 Nov 1994 08:49:37 GMT"},
      {"Profile-Update-Interval", " +12 "},
  };
  const auto r = read_subscription_response(200, headers, kLink, 1000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->info, (UserInfo{1, 2, 3, 4, 0}));
  EXPECT_EQ(r->server_now, 784111777);
  EXPECT_EQ(r->update_hours, 12u);

  struct Interval {
    const char* value;
    std::optional<std::uint64_t> want;
  };
  for (const Interval& c : {Interval{"0", {}}, Interval{"12h", {}}, Interval{"-1", {}},
                            Interval{"18446744073709551615", UINT64_MAX},
                            Interval{"18446744073709551616", {}}}) {
    // An interval of zero or one that does not read as a 64-bit number costs just update_hours;
    // the response itself is still accepted.
    const auto f = read_subscription_response(200, {{"profile-update-interval", c.value}}, kLink, 0);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->update_hours, c.want) << c.value;
  }

  const auto plain = read_subscription_response(200, {}, kLink, 1234);
  ASSERT_TRUE(plain);
  // Without a Date header the time passed in by the caller is used.
  EXPECT_EQ(plain->server_now, 1234);
  EXPECT_FALSE(plain->info);
  EXPECT_FALSE(plain->update_hours);

  // A date before 1970 or one that does not parse leaves the local clock.
  for (const char* date : {"Wed, 31 Dec 1969 23:59:59 GMT", "yesterday", "\xff"}) {
    // The 1969 date does parse, to -1, so it is turned down here and not by parse_http_date.
    const auto f = read_subscription_response(200, {{"Date", date}}, kLink, 77);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->server_now, 77) << date;
  }
}

// Used up means a total above zero that upload plus download has reached: 10 + 20 meets 30 but not
// 31. Expired means an expire above zero that is not later than the server time. In the saturating
// row a wrapped sum would be 0 and look unused.
TEST(ReadSubscriptionResponse, EmptyBodyStandsOnlyForUsedUpOrExpired) {
  const char* date = "Sun, 06 Nov 1994 08:49:37 GMT";  // 784111777
  struct Case {
    std::string userinfo;
    bool counts;
  };
  const Case cases[] = {
      {"upload=10; download=20; total=30", true},
      {"upload=10; download=20; total=31", false},
      {"upload=abc; download=20; total=30", false},
      {"upload=18446744073709551615; download=1; total=18446744073709551615", true},  // saturates
      {"upload=40; total=0", false},
      {"upload=40; total=30.5", false},  // a total that did not read never locks
      {"expire=784111777", true},
      {"expire=784111778", false},
      {"expire=0", false},
      {"expire=784111000.0x", false},
      {"", false},
  };
  for (const Case& c : cases) {
    HttpHeaders headers = {{"date", date}};
    if (!c.userinfo.empty()) headers.emplace_back("subscription-userinfo", c.userinfo);
    // The local time is 5, far before the expire values, so the expired row can pass only through
    // the Date header.
    const auto r = read_subscription_response(200, headers, "", 5);
    EXPECT_EQ(r.has_value(), c.counts) << c.userinfo;
    if (r) {
      EXPECT_TRUE(r->nodes.empty());
      // The usage data must come with the empty list, as they are the reason it was accepted.
      EXPECT_TRUE(r->info);
    } else {
      EXPECT_EQ(r.error(), FetchError::Invalid);
    }
  }
  // Nodes are returned even when the header says used up.
  const auto r = read_subscription_response(
      200, {{"subscription-userinfo", "upload=30; total=30"}}, kLink, 5);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->nodes.size(), 1u);
}

// A missing value means three hours, or 10800 seconds.
TEST(RefreshInterval, HoursSaturateInsteadOfWrapping) {
  using std::chrono::seconds;
  EXPECT_EQ(refresh_interval(std::nullopt), seconds(10800));
  EXPECT_EQ(refresh_interval(12), seconds(43200));
  const seconds huge = refresh_interval(UINT64_MAX);
  // Multiplied by 3600 this passes the 64-bit range and would wrap to 3584 seconds, less than one
  // hour.
  const seconds big = refresh_interval(UINT64_MAX / 3600 + 1);  // wraps to a tiny value if unchecked
  // Both values end at the same ceiling, which must lie above the 3.6 billion seconds of a million
  // hours.
  EXPECT_EQ(huge, big);
  EXPECT_GT(huge, refresh_interval(1'000'000));
  // Still representable in nanoseconds, so clocks can add it.
  EXPECT_LE(huge, std::chrono::duration_cast<seconds>(std::chrono::nanoseconds::max()));
}

TEST(FetchError, LogLabels) {
  EXPECT_EQ(fetch_error_text(FetchError::Invalid), "fetch_invalid");
  EXPECT_EQ(fetch_error_text(FetchError::Net), "fetch_net");
}

}  // namespace
}  // namespace tovan
