#pragma once
// Tells from the proxy core's open connections whether traffic through the
// service's lines flows, stalls (uploads go out, nothing comes back), or
// whether it cannot tell. Counters are compared between two checks.

#include <cstdint>
#include <string>
#include <unordered_map>

#include "tovan/core/controller_replies.hpp"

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

// Compares the connections that carry user traffic through the service's
// lines (main group, not the control group, not the core's own) with the
// previous check and updates the tracker. An absent list counts as empty.
TrafficVerdict check_traffic(ConnTracker& tracker, const Snapshot& snapshot);

void reset_conn_tracker(ConnTracker& tracker);

}  // namespace tovan
