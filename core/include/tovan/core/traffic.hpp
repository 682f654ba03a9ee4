#pragma once
// Tells from the proxy core's open connections whether traffic through the
// service's lines flows, stalls (uploads go out, nothing comes back), or
// whether it cannot tell. Counters are compared between two checks.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tovan {

struct ConnCounters {
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::uint32_t stalls = 0;  // consecutive checks that saw uploads but no download
  bool operator==(const ConnCounters&) const = default;
};

struct ConnTracker {
  std::unordered_map<std::string, ConnCounters> conns;  // by connection id, as of the last check
  std::uint32_t strikes = 0;                            // consecutive suspicious checks
};

enum class TrafficVerdict : std::uint8_t { Flowing = 0, Stalled = 1, Undecided = 2 };

// One connection of the core's list, as far as the check needs it.
struct ConnSample {
  std::string_view id;
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
};

// Whether a connection is user traffic through the service's lines: it passes
// the main group and not the control group, and is not the core's own.
bool is_line_traffic(std::string_view metadata_type, std::span<const std::string> chains);

// Compares the line-traffic connections (already filtered, in list order) with
// the previous check and updates the tracker.
TrafficVerdict check_traffic(ConnTracker& tracker, std::span<const ConnSample> line_conns);

void reset_conn_tracker(ConnTracker& tracker);

}  // namespace tovan
