/*
 * Keeps the history in history.json in the data folder and defines how a pair of stats looks in
 * JSON. Loading falls back to an empty history and saving logs its failures, so neither reports an
 * error to the caller.
 */
#include "tovan/app/store/history_file.hpp"

#include <fmt/format.h>

#include "file_bytes.hpp"
#include "tovan/core/json.hpp"
#include "tovan/platform/atomic_file.hpp"
#include "tovan/platform/log.hpp"

namespace tovan {
namespace {

std::filesystem::path history_path(const std::filesystem::path& folder) {
  return folder / "history.json";
}

}  // namespace

// A missing, unreadable or malformed file gives an empty history without a log line, and the next
// save then replaces that file.
History load_history(const std::filesystem::path& folder) {
  auto bytes = read_file(history_path(folder));
  if (!bytes) return {};
  auto history = json::read_text<History>(*bytes);
  return history ? std::move(*history) : History{};
}

void save_history(const std::filesystem::path& folder, const History& history) {
  save_history_text(folder, history_text(history));
}

std::string history_text(const History& history) { return json::to_compact(history); }

// Takes finished text, so a caller can build it with history_text at one point and do the disk
// write at another.
void save_history_text(const std::filesystem::path& folder, std::string_view text) {
  if (auto written = platform::atomic_write(history_path(folder), text); !written) {
    platform::log_line(platform::kLevelError,
                       fmt::format("history: saving history.json failed: {}",
                                   written.error().message()));
  }
}

std::string write_stat(const Stat& stat) { return json::to_compact(stat); }

tl::expected<Stat, json::Error> parse_stat(std::string_view text) {
  return json::read_text<Stat>(text);
}

}  // namespace tovan

namespace tovan::json {

// Accepts exactly two elements: one fails on length, three fail as trailing. The pair is filled
// aside and assigned at the end, so a failure in the second element leaves out untouched.
bool Codec<StatPair>::read(const Value& v, StatPair& out, detail::Ctx& c) {
  const auto* a = v.if_array();
  if (!a) return detail::fail_type(c, v, "an array of length 2");
  if (a->size() < 2) return detail::fail_length(c, a->size(), "an array of length 2");
  if (a->size() > 2) return detail::fail_trailing(c, a->size());
  StatPair pair;
  for (std::size_t i = 0; i < 2; ++i) {
    if (!Codec<Stat>::read((*a)[i], pair[i], c)) return false;
  }
  out = pair;
  return true;
}

void Codec<StatPair>::write(Sink& s, const StatPair& pair) {
  s.begin_array();
  for (const Stat& stat : pair) Codec<Stat>::write(s, stat);
  s.end_array();
}

}  // namespace tovan::json
