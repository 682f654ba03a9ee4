#pragma once
// A neighbour table driven by the test, and a sleeper that only counts.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_interfaces.hpp"
#include "tovan/platform/neighbours.hpp"

namespace tovan::testing {

// A neighbour table that learns an entry a number of lookups after it was
// solicited (never, when the count is absent).
class ScriptedTable final : public platform::NeighbourTable {
 public:
  struct Entry {
    platform::MacAddress mac;
    std::optional<int> learnt_after;  // lookups after the solicit
    bool known_at_start = false;
  };
  std::map<std::pair<std::uint32_t, std::string>, Entry> entries;
  std::vector<std::pair<std::uint32_t, std::string>> solicited;
  int lookups = 0;

  void add(std::uint32_t index, std::string_view addr, platform::MacAddress mac, std::optional<int> after,
           bool at_start = false) {
    entries[{index, ip_to_text(ip(addr))}] = {mac, after, at_start};
  }
  std::optional<platform::MacAddress> lookup(std::uint32_t if_index, const IpAddr& addr) override {
    ++lookups;
    const auto key = std::pair(if_index, ip_to_text(addr));
    auto it = entries.find(key);
    if (it == entries.end()) return std::nullopt;
    if (it->second.known_at_start) return it->second.mac;
    auto& since = lookups_since_solicit_[key];
    if (!solicited_once(key)) return std::nullopt;
    ++since;
    if (it->second.learnt_after && since > *it->second.learnt_after) return it->second.mac;
    return std::nullopt;
  }
  void solicit(std::uint32_t if_index, const IpAddr& addr) override {
    solicited.emplace_back(if_index, ip_to_text(addr));
  }

 private:
  bool solicited_once(const std::pair<std::uint32_t, std::string>& key) const {
    for (const auto& s : solicited)
      if (s == key) return true;
    return false;
  }
  std::map<std::pair<std::uint32_t, std::string>, int> lookups_since_solicit_;
};

// Virtual time: adds up what it was asked to wait.
class CountingSleeper final : public platform::BlockingSleeper {
 public:
  void sleep_for(std::chrono::milliseconds d) override {
    total += d;
    ++calls;
  }
  std::chrono::milliseconds total{0};
  int calls = 0;
};

}  // namespace tovan::testing
