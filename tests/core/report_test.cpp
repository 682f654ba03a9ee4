/*
 * Covers the path of a probe report from recording to sending. Probes are gathered per IPv4
 * address and port in a ReportBook, build_report turns the book into JSON, and report_headers
 * signs that exact text with a timestamp. The remaining tests cover the reply: its Date header
 * gives a clock offset, and its status decides when the next report is due. Signatures are checked
 * against fixed values and against a second HMAC route through libgcrypt.
 */
#include "tovan/core/report.hpp"

#include <gtest/gtest.h>
#include <gcrypt.h>

#include "tovan/core/hex.hpp"

namespace tovan {
namespace {

constexpr std::string_view kId = "0123456789abcdef";

// The HMAC computed another way than the code under test does it.
std::string independent_hmac(std::string_view key, std::string_view message) {
  // The digest interface in HMAC mode, where the code uses the MAC one.
  gcry_md_hd_t md = nullptr;
  // An empty string can never equal a 64-digit signature, so a failed open makes the comparing
  // test fail instead of pass.
  if (gcry_md_open(&md, GCRY_MD_SHA256, GCRY_MD_FLAG_HMAC) != 0) return "";
  // In HMAC mode the key has to be set before any data is written.
  gcry_md_setkey(md, key.data(), key.size());
  gcry_md_write(md, message.data(), message.size());
  // gcry_md_read finalises the digest and returns a pointer into the handle's own buffer, so the
  // 32 bytes must be turned into text before the close.
  std::string hex = hex_lower(std::span<const unsigned char>(gcry_md_read(md, GCRY_MD_SHA256), 32));
  gcry_md_close(md);
  return hex;
}

TEST(ReportBook, RecordsOnlyCountableIpv4ProbesWithinTheBounds) {
  ReportBook book;
  record_report_probe(book, "example.com", 443, 10, false);
  record_report_probe(book, "2001:db8::1", 443, 10, false);
  record_report_probe(book, "1.2.3.4", 443, std::nullopt, true);  // a scan failure does not count
  EXPECT_TRUE(book.entries.empty());

  // Delays are clamped to 1..20000: 0 is stored as 1 and 25000 as 20000. A probe without an answer
  // raises tries only, which gives 4 tries, 3 ok and 3 delays.
  record_report_probe(book, "1.2.3.4", 443, 0, false);
  record_report_probe(book, "1.2.3.4", 443, 25'000, false);
  record_report_probe(book, "1.2.3.4", 443, std::nullopt, false);
  record_report_probe(book, "1.2.3.4", 443, 50, true);  // a scan success counts
  const ReportEntry& e = book.entries.at({0x01020304, 443});
  EXPECT_EQ(e.tries, 4u);
  EXPECT_EQ(e.ok, 3u);
  EXPECT_EQ(e.ms, (std::vector<std::uint32_t>{1, 20'000, 50}));

  // Tries stop at 20, so only 16 of these 30 are taken, and the delays grow from 3 to 19.
  for (int i = 0; i < 30; ++i) record_report_probe(book, "1.2.3.4", 443, 7, false);
  EXPECT_EQ(book.entries.at({0x01020304, 443}).tries, 20u);
  EXPECT_EQ(book.entries.at({0x01020304, 443}).ms.size(), 19u);

  for (int i = 0; i < 60; ++i) record_report_probe(book, "10.0.0." + std::to_string(i), 80, 5, false);
  EXPECT_EQ(book.entries.size(), 48u);
  EXPECT_FALSE(book.entries.contains({0x0a00002f, 80}));  // the 49th distinct endpoint
  record_report_probe(book, "1.2.3.4", 443, 5, false);  // a known one still takes probes (at its cap here)
  EXPECT_EQ(book.entries.at({0x01020304, 443}).tries, 20u);
}

TEST(ReportBook, DocumentListsEntriesByAddressThenPortWithUpperMedians) {
  struct Case {
    std::vector<std::uint32_t> ms;
    std::string median;
  };
  // The median is element n / 2 of the sorted delays: 100, 200, 300, 400 gives index 2, so 300.
  // The input is unsorted on purpose, as its own element 2 is 200.
  for (const Case& c : std::vector<Case>{{{100, 300, 200, 400}, "300"}, {{100, 300, 200}, "200"}, {{7}, "7"}}) {
    ReportBook book;
    for (auto ms : c.ms) record_report_probe(book, "9.9.9.9", 53, ms, false);
    EXPECT_EQ(build_report(book),
              R"({"items":[{"ip":"9.9.9.9","ms":)" + c.median + R"(,"ok":)" + std::to_string(c.ms.size()) +
                  R"(,"port":53,"tries":)" + std::to_string(c.ms.size()) + R"(}],"v":1})");
  }

  ReportBook book;
  const std::vector<std::optional<std::uint32_t>> delays{100, 300, std::nullopt, 200, 400};
  for (auto delay : delays) record_report_probe(book, "203.0.113.7", 443, delay, false);
  // Without a single answer there is no median, so ms is null rather than 0. This endpoint is
  // recorded last but listed first, because its address is lower.
  for (int i = 0; i < 3; ++i) record_report_probe(book, "10.0.0.9", 8443, std::nullopt, false);
  EXPECT_EQ(build_report(book),
            R"({"items":[{"ip":"10.0.0.9","ms":null,"ok":0,"port":8443,"tries":3},)"
            R"({"ip":"203.0.113.7","ms":300,"ok":4,"port":443,"tries":5}],"v":1})");

  ReportBook more;
  more.need_more = true;
  EXPECT_EQ(build_report(more), R"({"items":[],"need_more":true,"v":1})");
  record_report_probe(more, "1.1.1.1", 443, 5, false);
  record_report_probe(more, "1.1.1.1", 80, 5, false);
  EXPECT_EQ(build_report(more).substr(0, 38), R"({"items":[{"ip":"1.1.1.1","ms":5,"ok":)");
  // Port 80 comes before 443 although it was recorded later; comparing the ports as text would put
  // 443 first.
  EXPECT_NE(build_report(more).find(R"("port":80,"tries":1},{"ip":"1.1.1.1")"), std::string::npos);
}

TEST(ReportSigning, GoldenHeadersForAFixedClockAndId) {
  const std::string body =
      R"({"items":[{"ip":"10.0.0.9","ms":null,"ok":0,"port":8443,"tries":3},)"
      R"({"ip":"203.0.113.7","ms":300,"ok":4,"port":443,"tries":5}],"v":1})";
  const HttpHeaders want{
      {"Content-Type", "application/json"},
      {"X-Tovan-Id", "73c998fb9e1ef1beed672e4a7fcacc16d8ce53f34eeec4f7c93ea7c531f78d69"},
      {"X-Tovan-Ts", "1700000000"},
      {"X-Tovan-Sig", "40696859faf1abfd76ee9cc862321a86fd2714e89e64d865c828e65742b8d1ab"}};
  EXPECT_EQ(report_headers(kId, 1'700'000'000, body), want);
  // Checks the fixed signature itself. The signed text is "v1", the timestamp and the body joined
  // by newlines, so changing a single byte of the body changes the signature.
  EXPECT_EQ(want[3].second, independent_hmac(kId, "v1\n1700000000\n" + body));

  const std::string empty = R"({"items":[],"need_more":true,"v":1})";
  const auto negative = report_headers(kId, -5, empty);
  // Headers are read by position here: 2 is the timestamp, 3 the signature.
  EXPECT_EQ(negative[2].second, "-5");
  EXPECT_EQ(negative[3].second, "9982909b6b6c44a9a35dd8995cfb69f63c295b68f823b247c1fd0ccbc58f2b62");
  EXPECT_EQ(report_url(), "https://api.tovan.net/tovan/report");
}

TEST(ReportSigning, HmacMatchesTheRfc4231Vectors) {
  EXPECT_EQ(hex_lower(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  const std::string long_key(131, '\xaa');  // longer than the block: hashed first
  EXPECT_EQ(hex_lower(hmac_sha256(long_key, "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // Empty key and message: no fixed value is given, so both HMAC routes must agree.
  EXPECT_EQ(hex_lower(hmac_sha256("", "")), independent_hmac("", ""));
}

TEST(ReportAnswer, DateHeaderIsReadOnlyWhenCleanAndAfter1970) {
  struct Case {
    HttpHeaders headers;
    std::optional<std::int64_t> want;
  };
  // The three HTTP date forms all give the same second, and the header name matches in any case.
  // Spaces and tabs around the value are trimmed, but a carriage return or a no-break space makes
  // it unreadable. One second before 1970 gives no value either.
  const std::vector<Case> cases{
      {{{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}}, 784111777},
      {{{"date", " \tSun, 06 Nov 1994 08:49:37 GMT\t"}}, 784111777},
      {{{"DATE", "Sunday, 06-Nov-94 08:49:37 GMT"}}, 784111777},
      {{{"Date", "Sun Nov  6 08:49:37 1994"}}, 784111777},
      {{{"Date", "Wed, 31 Dec 1969 23:59:59 GMT"}}, std::nullopt},
      {{{"Date", "Sun, 06 Nov 1994 08:49:37 GMT\r"}}, std::nullopt},
      {{{"Date", "Sun, 06 Nov 1994 08:49:37 GMT\xc2\xa0"}}, std::nullopt},
      {{{"Date", "yesterday"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(report_answer_date(c.headers), c.want) << ::testing::PrintToString(c.headers);
}

// The offset is the first time minus the second. 971 - 1000 = -29 counts as 0, while exactly 30
// either way is kept.
TEST(ReportAnswer, ClockOffsetIgnoresLessThanThirtySeconds) {
  EXPECT_EQ(report_clock_offset(1020, 1000), 0);
  EXPECT_EQ(report_clock_offset(971, 1000), 0);
  EXPECT_EQ(report_clock_offset(1030, 1000), 30);
  EXPECT_EQ(report_clock_offset(970, 1000), -30);
  EXPECT_EQ(report_clock_offset(1300, 1000), 300);
}

TEST(ReportSchedule, EachOutcomeSetsItsIntervals) {
  struct Case {
    bool responded;
    std::uint16_t status;
    std::int64_t next;
    std::int64_t more;
  };
  // The columns next and more are seconds after now. In each row more equals next, but is at least
  // 1800.
  const std::vector<Case> cases{{false, 0, 600, 1800},     {true, 200, 1200, 1800},  {true, 204, 1200, 1800},
                                {true, 401, 3600, 3600},   {true, 403, 3600, 3600},  {true, 404, 21600, 21600},
                                {true, 405, 21600, 21600}, {true, 410, 21600, 21600}, {true, 429, 1800, 1800},
                                {true, 501, 21600, 21600}, {true, 500, 600, 1800},   {true, 503, 600, 1800},
                                {true, 302, 600, 1800}};
  for (const auto& c : cases) {
    // The 7 is a marker: it must survive the first call, whose last argument is false, and be
    // overwritten by the second.
    std::int64_t next = 0, more = 7;
    report_schedule(next, more, 1000, c.responded, c.status, false);
    EXPECT_EQ(next, 1000 + c.next) << c.status;
    EXPECT_EQ(more, 7) << c.status;  // untouched outside a need-more run
    report_schedule(next, more, 1000, c.responded, c.status, true);
    EXPECT_EQ(more, 1000 + c.more) << c.status;
  }
}

}  // namespace
}  // namespace tovan
