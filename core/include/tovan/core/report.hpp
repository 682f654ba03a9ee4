#pragma once
// The diagnostic report: the tally of probe results per server endpoint, the
// document sent to the service, its signature keyed by the service ID, and
// the schedule that each answer sets.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovan/core/sha256.hpp"
#include "tovan/core/subscription.hpp"

namespace tovan {

inline constexpr std::size_t kReportMaxEntries = 48;
inline constexpr std::uint32_t kReportMaxTries = 20;
inline constexpr std::uint32_t kReportMaxMs = 20'000;

// An IPv4 endpoint; the address as a number, first octet most significant,
// so that the map orders entries the way the document lists them.
struct ReportKey {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  auto operator<=>(const ReportKey&) const = default;
};

struct ReportEntry {
  std::vector<std::uint32_t> ms;  // latencies of the successful probes, in arrival order
  std::uint32_t tries = 0;
  std::uint32_t ok = 0;
  bool operator==(const ReportEntry&) const = default;
};

struct ReportBook {
  std::map<ReportKey, ReportEntry> entries;
  bool need_more = false;
  bool operator==(const ReportBook&) const = default;
};

// Adds one probe: `delay` in milliseconds when it succeeded. Host names and
// IPv6 servers are not recorded, nor failed probes of a scan; the book holds
// at most 48 endpoints of at most 20 tries each.
void record_report_probe(ReportBook& book, std::string_view server, std::uint16_t port,
                         std::optional<std::uint32_t> delay, bool scan);

// The compact document: {"items":[...],"need_more":true,"v":1}, "need_more"
// only when the book's flag is set.
std::string build_report(const ReportBook& book);

// "https://<control host>/tovan/report".
std::string report_url();

// SHA-256 of "tovan-report:" + the service ID, 64 lowercase hex digits.
std::string report_client_id(std::string_view service_id);

// HMAC-SHA-256 keyed by the service ID over "v1\n<ts>\n<body>", in hex.
std::string report_signature(std::string_view service_id, std::int64_t timestamp, std::string_view body);

// RFC 2104 with SHA-256.
Sha256Digest hmac_sha256(std::string_view key, std::string_view message);

// Content-Type, X-Tovan-Id, X-Tovan-Ts and X-Tovan-Sig, in that order.
HttpHeaders report_headers(std::string_view service_id, std::int64_t timestamp, std::string_view body);

// The answer's Date: present, visible ASCII and tabs only, an HTTP date not
// before 1970; else none.
std::optional<std::int64_t> report_answer_date(const HttpHeaders& headers);

// The clock correction a 401's Date asks for: the difference to the local
// clock, 0 when it is under 30 s either way.
std::int64_t report_clock_offset(std::int64_t date, std::int64_t now);

// The next regular report time always; the next need-more time on a
// need-more run only. `status` is read only when an answer came.
void report_schedule(std::int64_t& next_at, std::int64_t& need_more_at, std::int64_t now, bool responded,
                     std::uint16_t status, bool need_more_run);

}  // namespace tovan
