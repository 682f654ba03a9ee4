/*
 * Drives a Logger against real files in a temporary folder and reads them back to check line
 * format, redaction, rotation by size and writes from eight threads. The clock is not advanced
 * here, so the stamp is constant and expected files can be compared byte for byte. Rotation tests
 * first plant files of chosen sizes or contents, then write a line and look at which numbered copy
 * each content ended up in.
 */
#include "tovan/platform/log.hpp"

#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"
#include "tovan/platform/fake_clock.hpp"

namespace tovan::platform {
namespace {

namespace fs = std::filesystem;
using tovan::testing::slurp;
using tovan::testing::spit;
using tovan::testing::TempDir;

// Midnight UTC on 2024-03-01, seen from a zone eight hours east.
VirtualTime fixed_time() { return VirtualTime(Clock::Wall{} + std::chrono::seconds(1709251200), std::chrono::hours(8)); }

constexpr std::string_view kStamp = "2024-03-01 08:00:00";
// Stamp, space, "INFO", space and line feed around the text.
constexpr std::size_t kInfoOverhead = 19 + 1 + 4 + 1 + 1;

// The logger is built from the folder and the clock, and members are constructed in declaration
// order, so log has to stay below both.
struct LogFixture : ::testing::Test {
  TempDir dir;
  VirtualTime clock = fixed_time();
  Logger log{dir.path, clock};

  // 0 names the file being written; from 1 up it is a rotated copy, a higher number being older.
  fs::path file(int n = 0) const {
    return n == 0 ? dir.path / "morvek.log" : dir.path / ("morvek.log." + std::to_string(n));
  }
  // A text that the redaction leaves alone and that makes an INFO line of `len` bytes.
  static std::string text_for_line(std::size_t len) { return std::string(len - kInfoOverhead, 'x'); }
};

TEST_F(LogFixture, LineIsStampLevelAndRedactedText) {
  log.write(kLevelInfo, "connect 1.2.3.4:443 ok");
  log.write(kLevelError, "two\nlines");
  // The port is masked together with the address. The line feed inside the second text is kept, so
  // one entry can span two lines.
  EXPECT_EQ(slurp(file()), fmt::format("{0} INFO connect <ip> ok\n{0} ERROR two\nlines\n", kStamp));
  EXPECT_FALSE(fs::exists(file(1)));  // the first line created the file, no rotation
}

TEST_F(LogFixture, RotatesOnlyWhenTheLineWouldPassTheLimit) {
  const std::string old(1048000, 'o');
  spit(file(), old);
  log.write(kLevelInfo, text_for_line(576));  // exactly 1,048,576 bytes: stays
  EXPECT_FALSE(fs::exists(file(1)));
  EXPECT_EQ(fs::file_size(file()), kLogRotateBytes);

  const std::string line577 = fmt::format("{} INFO {}\n", kStamp, text_for_line(577));
  // The file is exactly at the limit now, so it moves whole to copy 1 and this line starts a new
  // file.
  log.write(kLevelInfo, text_for_line(577));
  EXPECT_EQ(slurp(file()), line577);
  EXPECT_EQ(fs::file_size(file(1)), kLogRotateBytes);
}

TEST_F(LogFixture, RotationShiftsPresentCopiesAcrossGaps) {
  spit(file(), std::string(kLogRotateBytes, 'c'));
  spit(file(1), "one");
  spit(file(3), "three");
  // Copy 3 moves to 4, copy 1 to 2 and the full file to 1; the gap at 2 does not stop the shift.
  log.write(kLevelInfo, "next");
  EXPECT_EQ(slurp(file(4)), "three");
  EXPECT_FALSE(fs::exists(file(3)));
  EXPECT_EQ(slurp(file(2)), "one");
  EXPECT_EQ(fs::file_size(file(1)), kLogRotateBytes);
  EXPECT_EQ(slurp(file()), fmt::format("{} INFO next\n", kStamp));
}

TEST_F(LogFixture, RotationDropsTheOldestOfFourCopies) {
  spit(file(), std::string(kLogRotateBytes, 'c'));
  for (int n = 1; n <= 4; ++n) spit(file(n), std::to_string(n));
  log.write(kLevelInfo, "next");
  EXPECT_EQ(slurp(file(4)), "3");
  EXPECT_EQ(slurp(file(3)), "2");
  EXPECT_EQ(slurp(file(2)), "1");
  EXPECT_FALSE(fs::exists(file(5)));
}

TEST_F(LogFixture, LineLongerThanTheLimitIsWrittenWholeAfterRotation) {
  spit(file(), "small\n");
  const std::string big = text_for_line(kLogRotateBytes + 10);
  log.write(kLevelInfo, big);
  EXPECT_EQ(slurp(file(1)), "small\n");
  EXPECT_EQ(fs::file_size(file()), kLogRotateBytes + 10);
}

TEST_F(LogFixture, NodeNamesAreMaskedUntilTheListIsCleared) {
  const std::vector<std::string> names = {"t-3f9a0c1b2d", "x"};
  log.set_names(names);
  // The one-letter name "x" is on the list too but stays readable; masking it would damage
  // ordinary text.
  log.write(kLevelInfo, "node t-3f9a0c1b2d down x");
  log.set_names({});
  log.write(kLevelInfo, "node t-3f9a0c1b2d down x");
  EXPECT_EQ(slurp(file()), fmt::format("{0} INFO node <name> down x\n{0} INFO node t-3f9a0c1b2d down x\n", kStamp));
}

TEST_F(LogFixture, MissingFolderDropsLinesQuietly) {
  Logger lost(dir.path / "gone" / "logs", clock);
  lost.write(kLevelError, "nobody hears this");
  EXPECT_FALSE(fs::exists(dir.path / "gone"));
}

TEST_F(LogFixture, ConcurrentWritersNeverMixLinesAcrossARotation) {
  // Enough text to cross the limit once while eight threads write.
  spit(file(), std::string(kLogRotateBytes - 200000, 'p') + "\n");
  // The 3200 lines take 132 to 134 bytes each, about 428,000 in all. That passes the 200,000 bytes
  // left before the limit, and the roughly 228,000 that follow cannot fill a second file.
  constexpr int kThreads = 8, kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) log.write(kLevelInfo, fmt::format("w{} n{} {}", t, i, std::string(100, 'z')));
    });
  }
  for (auto& th : threads) th.join();

  ASSERT_TRUE(fs::exists(file(1)));
  std::set<std::string> seen;
  for (const auto& f : {file(1), file()}) {
    std::istringstream in(slurp(f));
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == 'p') continue;
      ASSERT_EQ(line.substr(0, 25), fmt::format("{} INFO ", kStamp)) << line;
      ASSERT_EQ(line.substr(line.size() - 100), std::string(100, 'z')) << line;
      // Cuts out the part such as "w3 n17": 25 bytes of prefix, one space and 100 z's are 126. A
      // lost or repeated line leaves the set short of 3200.
      seen.insert(line.substr(25, line.size() - 126));
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace tovan::platform
