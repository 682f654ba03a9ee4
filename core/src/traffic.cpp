/*
 * Judges from successive connection snapshots whether the line still carries traffic.
 * check_traffic compares each counted connection with its entry in the tracker, then replaces the
 * entries with the new counters, so a first sighting only sets a baseline. Enough download clears
 * the strikes, and signs of a stall in two successive checks give Stalled.
 */
#include "tovan/core/traffic.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace tovan {

namespace {

constexpr std::uint64_t kStallUploadBytes = 2048;
constexpr std::uint64_t kFlowingDownloadBytes = 4096;
constexpr std::size_t kSilentClosedLimit = 5;
constexpr std::uint32_t kStalledStrikes = 2;

// A counter that went backwards counts as no growth instead of wrapping to a huge number.
std::uint64_t growth(std::uint64_t now, std::uint64_t before) { return now > before ? now - before : 0; }

// User traffic through the service's lines; the control host's own traffic
// and the core's internal connections say nothing about the line.
bool is_line_traffic(const Conn& c) {
  auto passes = [&](std::string_view group) {
    return std::find(c.chains.begin(), c.chains.end(), group) != c.chains.end();
  };
  return c.metadata.type != "Inner" && passes("TOVAN") && !passes("CTRL");
}

}  // namespace

TrafficVerdict check_traffic(ConnTracker& tracker, const Snapshot& snapshot) {
  static const std::vector<Conn> kNone;
  const auto& conns = snapshot.connections ? *snapshot.connections : kNone;
  std::unordered_map<std::string, ConnCounters> next;
  std::uint64_t downloaded = 0;
  std::size_t suspicious = 0;
  for (const auto& c : conns) {
    if (!is_line_traffic(c)) continue;
    ConnCounters counters{c.upload, c.download, 0};
    if (auto it = tracker.conns.find(c.id); it != tracker.conns.end()) {
      const auto& before = it->second;
      const auto up = growth(c.upload, before.upload);
      const auto down = growth(c.download, before.download);
      // Sending 2048 bytes or more with nothing received adds a stall. Any download clears the
      // count, while an idle or barely sending connection keeps it and stays suspicious.
      if (up >= kStallUploadBytes && down == 0) {
        counters.stalls = before.stalls + 1;
      } else {
        counters.stalls = down > 0 ? 0 : before.stalls;
      }
      // Counters come from the core's reply; a sum that wrapped would hide real traffic.
      downloaded = down > UINT64_MAX - downloaded ? UINT64_MAX : downloaded + down;
      if (counters.stalls > 0) ++suspicious;
    }
    next.insert_or_assign(c.id, counters);
  }

  // Counts connections that vanished without ever having received a byte. This needs the old
  // entries, so it must come before they are replaced.
  const auto silent_closed = static_cast<std::size_t>(
      std::count_if(tracker.conns.begin(), tracker.conns.end(), [&](const auto& kv) {
        return kv.second.download == 0 && !next.contains(kv.first);
      }));
  tracker.conns = std::move(next);

  if (downloaded >= kFlowingDownloadBytes) {
    tracker.strikes = 0;
    return TrafficVerdict::Flowing;
  }
  if (suspicious > 1 || silent_closed > kSilentClosedLimit) {
    // Strikes are consecutive, because both other outcomes reset them. One suspicious connection
    // is not enough; it takes two, or more than five silent closures.
    ++tracker.strikes;
    return tracker.strikes >= kStalledStrikes ? TrafficVerdict::Stalled : TrafficVerdict::Undecided;
  }
  tracker.strikes = 0;
  return TrafficVerdict::Undecided;
}

void reset_conn_tracker(ConnTracker& tracker) {
  tracker.conns.clear();
  tracker.strikes = 0;
}

}  // namespace tovan
