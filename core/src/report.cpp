/*
 * Tallies probe results per IPv4 server and port, renders the tally as a JSON body and builds the
 * address and signed headers for sending it. The tally lives in the caller's ReportBook; nothing
 * is kept here between calls. The body must be final before report_headers runs, because the
 * signature covers its exact bytes together with the timestamp. After an exchange, the answer's
 * date gives a clock offset and its status sets the next send times.
 */
#include "tovan/core/report.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <gcrypt.h>

#include "tovan/core/gcrypt_ready.hpp"
#include "tovan/core/digest.hpp"
#include "tovan/core/endpoints.hpp"
#include "tovan/core/hex.hpp"
#include "tovan/core/ip_text.hpp"
#include "tovan/core/json.hpp"

namespace tovan {

void record_report_probe(ReportBook& book, std::string_view server, std::uint16_t port,
                         std::optional<std::uint32_t> delay, bool scan) {
  // Text that is not an IPv4 address is not tallied. A scan without an answer leaves no trace,
  // while any other probe without a delay still counts as a try.
  const auto ip = parse_ipv4(server);
  if (!ip || (!delay && scan)) return;
  const ReportKey key{(std::uint32_t{ip->bytes[0]} << 24) | (std::uint32_t{ip->bytes[1]} << 16) |
                          (std::uint32_t{ip->bytes[2]} << 8) | std::uint32_t{ip->bytes[3]},
                      port};
  auto it = book.entries.find(key);
  if (it == book.entries.end()) {
    // A full book turns away new keys only; servers already in it go on counting.
    if (book.entries.size() >= kReportMaxEntries) return;
    it = book.entries.emplace(key, ReportEntry{}).first;
  }
  ReportEntry& entry = it->second;
  // At the cap the whole entry freezes, successes included, so ok cannot pass tries and ms stays
  // bounded.
  if (entry.tries >= kReportMaxTries) return;
  ++entry.tries;
  if (!delay) return;
  ++entry.ok;
  // A delay of 0 is stored as 1.
  entry.ms.push_back(std::clamp<std::uint32_t>(*delay, 1, kReportMaxMs));
}

std::string build_report(const ReportBook& book) {
  std::string out;
  json::TextWriter w(out, false);
  w.begin_object();
  w.key("items");
  w.begin_array();
  for (const auto& [key, entry] : book.entries) {
    IpAddr ip;
    ip.bytes[0] = static_cast<std::uint8_t>(key.address >> 24);
    ip.bytes[1] = static_cast<std::uint8_t>(key.address >> 16);
    ip.bytes[2] = static_cast<std::uint8_t>(key.address >> 8);
    ip.bytes[3] = static_cast<std::uint8_t>(key.address);
    w.begin_object();
    w.key("ip");
    w.string(ip_to_text(ip));
    w.key("ms");
    if (entry.ms.empty()) {
      w.null();
    } else {
      // The upper median: the service reads an even count that way.
      std::vector<std::uint32_t> sorted = entry.ms;
      std::sort(sorted.begin(), sorted.end());
      // For 10, 20, 30 and 40 the index is 2, which gives 30.
      w.uinteger(sorted[sorted.size() / 2]);
    }
    w.key("ok");
    w.uinteger(entry.ok);
    w.key("port");
    w.uinteger(key.port);
    w.key("tries");
    w.uinteger(entry.tries);
    w.end_object();
  }
  w.end_array();
  if (book.need_more) {
    w.key("need_more");
    w.boolean(true);
  }
  w.key("v");
  w.uinteger(1);
  w.end_object();
  return out;
}

std::string report_url() { return fmt::format("https://{}/tovan/report", endpoints::control_host); }

std::string report_client_id(std::string_view service_id) {
  return digest_hex(std::string("tovan-report:").append(service_id));
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
  gcrypt_ready();
  Sha256Digest out{};
  gcry_mac_hd_t mac = nullptr;
  // gcry_mac_read takes the buffer size from len and writes the digest length back to it.
  std::size_t len = out.size();
  // A key longer than the block is hashed first, inside HMAC itself. HMAC
  // takes any key, so only a library out of memory fails here.
  if (gcry_mac_open(&mac, GCRY_MAC_HMAC_SHA256, 0, nullptr) != 0) return out;
  if (gcry_mac_setkey(mac, key.data(), key.size()) != 0 || gcry_mac_write(mac, message.data(), message.size()) != 0 ||
      gcry_mac_read(mac, out.data(), &len) != 0) {
    // Every failure yields the same all-zero digest, never a partly written one.
    out.fill(0);
  }
  gcry_mac_close(mac);
  return out;
}

std::string report_signature(std::string_view service_id, std::int64_t timestamp, std::string_view body) {
  // The service id is the key and is not part of the text: timestamp 5 with body {} signs "v1",
  // "5" and "{}", joined by newlines.
  std::string text = fmt::format("v1\n{}\n", timestamp);
  text.append(body);
  return hex_lower(hmac_sha256(service_id, text));
}

HttpHeaders report_headers(std::string_view service_id, std::int64_t timestamp, std::string_view body) {
  return {{"Content-Type", "application/json"},
          {"X-Tovan-Id", report_client_id(service_id)},
          {"X-Tovan-Ts", fmt::format("{}", timestamp)},
          {"X-Tovan-Sig", report_signature(service_id, timestamp, body)}};
}

std::optional<std::int64_t> report_answer_date(const HttpHeaders& headers) {
  const auto value = first_header(headers, "date");
  if (!value) return std::nullopt;
  const bool visible = std::all_of(value->begin(), value->end(), [](char c) {
    return c == '\t' || (c >= 0x20 && c <= 0x7e);
  });
  if (!visible) return std::nullopt;
  const auto date = parse_http_date(*value);
  if (!date || *date < 0) return std::nullopt;
  return date;
}

std::int64_t report_clock_offset(std::int64_t date, std::int64_t now) {
  const std::int64_t offset = date - now;
  // Differences under 30 seconds either way count as none: 29 gives 0, 30 stays 30.
  return offset > -30 && offset < 30 ? 0 : offset;
}

void report_schedule(std::int64_t& next_at, std::int64_t& need_more_at, std::int64_t now, bool responded,
                     std::uint16_t status, bool need_more_run) {
  // These waits, in seconds, hold when no answer came or its status is not listed below.
  std::int64_t next = 600;
  std::int64_t more = 1800;
  if (responded) {
    if (status >= 200 && status <= 299) next = 1200;
    else if (status == 401 || status == 403) next = more = 3600;
    else if (status == 404 || status == 405 || status == 410 || status == 501) next = more = 21600;
    else if (status == 429) next = more = 1800;
  }
  next_at = now + next;
  // A run of the other kind leaves need_more_at alone. With now at 1000, a 404 on a need_more run
  // sets both times to 22600.
  if (need_more_run) need_more_at = now + more;
}

}  // namespace tovan
