/*
 * Saves and loads the history in temporary directories and checks both the exact text on disk and
 * what reads back. A save uses history.tmp on its way to history.json, and a failed one leaves the
 * earlier file in place. Loading is all or nothing in these cases: a missing or malformed file
 * gives an empty history, without an error to the caller.
 */
#include "tovan/app/store/history_file.hpp"

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"
#include "log_capture.hpp"

using tovan::History;
using tovan::load_history;
using tovan::save_history;
using tovan::Stat;
using tovan::testing::slurp;
using tovan::testing::spit;
using tovan::testing::TempDir;

namespace {

History sample() {
  History h;
  // The two keys fill opposite slots of the pair, so swapped slots or a damaged non-ASCII key
  // would break the round trip.
  h.entries["wifi-1|t-0123456789"] = {Stat{2.5, 0.25, 120.0, 1700000000}, Stat{}};
  h.entries["wifi-1|中文线路"] = {Stat{}, Stat{1.0, 3.0, 0.0, 1700000500}};
  return h;
}

}  // namespace

TEST(HistoryFile, RoundTripsCompactWithoutLineEnd) {
  TempDir dir;
  save_history(dir.path, sample());
  EXPECT_EQ(load_history(dir.path), sample());
  const auto text = slurp(dir.path / "history.json");
  EXPECT_TRUE(text.starts_with("{\"entries\":{")) << text;
  EXPECT_EQ(text.back(), '}');
  EXPECT_FALSE(std::filesystem::exists(dir.path / "history.tmp"));

  History one;
  one.entries["k"] = {Stat{1.0, 0.0, 0.5, 7}, Stat{}};
  save_history(dir.path, one);
  // Pins the field order and the number forms: floats keep their ".0" while "at" stays an integer.
  EXPECT_EQ(slurp(dir.path / "history.json"),
            R"({"entries":{"k":[{"ok":1.0,"fail":0.0,"ewma_ms":0.5,"at":7},)"
            R"({"ok":0.0,"fail":0.0,"ewma_ms":0.0,"at":0}]}})");
}

TEST(HistoryFile, FilesThatReadAsEmptyOrAsGiven) {
  const Stat zero{};
  const Stat ints{3.0, 1.0, 80.0, 5};
  History keyed_later;
  keyed_later.entries["k"] = {ints, zero};
  History empty;
  // A Stat may be an object or an array in field order, so [3,1,80,5] equals ints. A key needs
  // exactly two of them; with one or three the load gives nothing instead of filling up or cutting
  // off.
  const struct {
    const char* what;
    std::optional<std::string> file;  // nothing: no file at all
    History expected;
  } cases[] = {
      {"no file", std::nullopt, empty},
      {"empty file", "", empty},
      {"empty object", "{}", empty},
      {"no entries", R"({"entries":{}})", empty},
      {"trailing whitespace", "{\"entries\":{}} \r\n\t", empty},
      {"integers read as floats",
       R"({"entries":{"k":[{"ok":3,"fail":1,"ewma_ms":80,"at":5},{"ok":0,"fail":0,"ewma_ms":0,"at":0}]}})",
       keyed_later},
      {"repeated line key keeps the later entry",
       R"({"entries":{"k":[[9,9,9,9],[9,9,9,9]],"k":[[3,1,80,5],[0,0,0,0]]}})", keyed_later},
      {"one Stat", R"({"entries":{"k":[[3,1,80,5]]}})", empty},
      {"three Stats", R"({"entries":{"k":[[3,1,80,5],[0,0,0,0],[0,0,0,0]]}})", empty},
      {"null delay", R"({"entries":{"k":[[3,1,null,5],[0,0,0,0]]}})", empty},
      {"stray character after the object", R"({"entries":{}}x)", empty},
      {"not JSON", "\xff\xfe", empty},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.file) spit(dir.path / "history.json", *c.file);
    EXPECT_EQ(load_history(dir.path), c.expected) << c.what;
  }
}

TEST(HistoryFile, NotFiniteValueIsWrittenAsNullAndCostsTheHistory) {
  TempDir dir;
  History h;
  // JSON has no form for infinity. The save still succeeds with null in its place, and the load
  // then refuses that null, as in the "null delay" row above.
  h.entries["k"] = {Stat{1.0, 0.0, std::numeric_limits<double>::infinity(), 1}, Stat{}};
  save_history(dir.path, h);
  EXPECT_NE(slurp(dir.path / "history.json").find("\"ewma_ms\":null"), std::string::npos);
  EXPECT_EQ(load_history(dir.path), History{});
}

TEST(HistoryFile, FailedSaveKeepsTheEarlierFile) {
  TempDir dir;
  save_history(dir.path, sample());
  std::filesystem::create_directory(dir.path / "history.tmp");  // the temporary cannot be made
  History other;
  other.entries["x"] = {};
  // Started after the good save, so the single expected line can only come from the failing one.
  // save_history() returns normally either way; the log is where the failure shows.
  tovan::testing::LogCapture log;
  save_history(dir.path, other);
  EXPECT_EQ(load_history(dir.path), sample());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("ERROR history: saving history.json failed: "))
      << log.lines()[0];
}
