#include "tovan/app/store/file_turns.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovan::app {
namespace {

// One queued step: the file it touches and what it leaves there (nothing for
// a removal).
struct Step {
  std::string file;
  std::optional<std::string> leaves;
};

struct Case {
  std::string name;
  std::vector<Step> queued;        // in the order they were queued
  std::vector<std::size_t> order;  // the order the pool ran them
  std::map<std::string, std::optional<std::string>> want;
};

TEST(FileTurns, TheFileEndsAsTheLastQueuedStepLeftIt) {
  const std::vector<Case> cases = {
      {"in order", {{"a", "1"}, {"a", "2"}}, {0, 1}, {{"a", "2"}}},
      {"older save runs last", {{"a", "1"}, {"a", "2"}}, {1, 0}, {{"a", "2"}}},
      {"save runs after a later removal", {{"a", "1"}, {"a", std::nullopt}}, {1, 0}, {{"a", std::nullopt}}},
      {"removal runs after a later save", {{"a", std::nullopt}, {"a", "2"}}, {1, 0}, {{"a", "2"}}},
      {"files keep their own turns", {{"a", "1"}, {"b", "x"}, {"a", "2"}}, {2, 1, 0}, {{"a", "2"}, {"b", "x"}}},
      {"middle step skipped, last kept", {{"a", "1"}, {"a", "2"}, {"a", "3"}}, {0, 2, 1}, {{"a", "3"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileTurns turns;
    std::vector<std::uint64_t> taken;
    for (const auto& s : c.queued) taken.push_back(turns.take(s.file));
    std::map<std::string, std::optional<std::string>> files;
    for (std::size_t i : c.order) {
      turns.run(c.queued[i].file, taken[i], [&] { files[c.queued[i].file] = c.queued[i].leaves; });
    }
    EXPECT_EQ(files, c.want);
  }
}

}  // namespace
}  // namespace tovan::app
