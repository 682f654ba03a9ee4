#pragma once
// The line history on disk: history.json in the data folder.

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "tovan/core/history.hpp"
#include "tovan/core/json.hpp"

namespace tovan {

// The whole file; missing, unreadable or damaged in any part gives an empty history.
History load_history(const std::filesystem::path& folder);
// Replaces history.json whole; a failure leaves the earlier file as it was.
void save_history(const std::filesystem::path& folder, const History& history);
// The same in two steps, so the text can be taken under a lock and written
// off it.
std::string history_text(const History& history);
void save_history_text(const std::filesystem::path& folder, std::string_view text);

std::string write_stat(const Stat& stat);
tl::expected<Stat, json::Error> parse_stat(std::string_view text);

}  // namespace tovan

namespace tovan::json {

template <>
struct Record<Stat> {
  static constexpr std::string_view name = "Stat";
  static constexpr auto fields =
      std::tuple{field("ok", &Stat::ok), field("fail", &Stat::fail),
                 field("ewma_ms", &Stat::ewma_ms), field("at", &Stat::at)};
};

// The two slots of a line key: an array of exactly two Stat.
template <>
struct Codec<StatPair> {
  static bool read(const Value& v, StatPair& out, detail::Ctx& c);
  static void write(Sink& s, const StatPair& pair);
};

template <>
struct Record<History> {
  static constexpr std::string_view name = "History";
  static constexpr auto fields = std::tuple{field("entries", &History::entries).or_default()};
};

}  // namespace tovan::json
