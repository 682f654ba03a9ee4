/*
 * Checks the random sources, the choice of the data folder from two environment values, and the
 * move of an older application folder to the current name. The folder tests walk tables of cases,
 * and each case of the move gets a fresh temporary folder, so no row sees another's files.
 */
#include <array>
#include <cstdint>

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"
#include "tovan/platform/paths.hpp"
#include "tovan/platform/random_scripted.hpp"

namespace tovan::platform {
namespace {

TEST(SystemRandom, FillsEveryByteAndDiffersEachTime) {
  // Both start as zeros, so a fill that does nothing leaves them equal.
  std::array<std::uint8_t, 64> a{}, b{};
  system_random().fill(a);
  system_random().fill(b);
  EXPECT_NE(a, b);
  // 64 zero bytes from a working source are practically impossible; this
  // catches a fill that stops short.
  EXPECT_NE(a, (std::array<std::uint8_t, 64>{}));
}

TEST(ScriptedRandom, RepeatsItsBytes) {
  ScriptedRandom r({1, 2, 3});
  std::array<std::uint8_t, 5> out{};
  r.fill(out);
  EXPECT_EQ(out, (std::array<std::uint8_t, 5>{1, 2, 3, 1, 2}));
  // Counts the bytes handed out, not the place in the script, which after five of three is 2.
  EXPECT_EQ(r.used(), 5u);
}

#ifndef _WIN32
TEST(DataFolder, PrefersXdgConfigHomeThenHome) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* want;  // null: an error
  };
  // An unset, empty or relative first value falls through to the home folder, where .config is put
  // in between; a home that is missing or relative is an error.
  const Case cases[] = {
      {"/x/cfg", "/home/u", "/x/cfg/com.tovan.client"},
      {nullptr, "/home/u", "/home/u/.config/com.tovan.client"},
      {"", "/home/u", "/home/u/.config/com.tovan.client"},
      {"relative/cfg", "/home/u", "/home/u/.config/com.tovan.client"},
      {nullptr, nullptr, nullptr},
      {nullptr, "relative", nullptr},
  };
  for (const auto& c : cases) {
    auto got = data_folder_from(c.xdg, c.home);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << (c.home ? c.home : "(null)");
    } else {
      ASSERT_TRUE(got.has_value()) << c.want;
      EXPECT_EQ(got->string(), c.want);
    }
  }
}

// Windows names its folders through the known-folder calls instead.
TEST(DataFolder, TheOldFolderMovesOnceAndOnlyWhenAlone) {
  struct Case {
    const char* name;
    bool old_there;
    bool new_there;
    bool moved;
  };
  const Case cases[] = {
      {"only the old one", true, false, true},
      {"both", true, true, false},
      {"only the new one", false, true, false},
      {"neither", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto folder = dir.path / kAppFolderName;
    const auto old = dir.path / kOldAppFolderName;
    if (c.old_there) {
      // The empty logs folder shows later that the whole tree moved, not just the state file.
      std::filesystem::create_directories(old / "logs");
      testing::spit(old / "state.json", "old");
    }
    if (c.new_there) {
      std::filesystem::create_directories(folder);
      testing::spit(folder / "state.json", "new");
    }
    adopt_old_app_folder(folder);
    // With both folders present the old one stays where it is, and the new one keeps its own
    // "new".
    EXPECT_EQ(std::filesystem::exists(old), c.old_there && !c.moved);
    if (c.moved) {
      EXPECT_EQ(testing::slurp(folder / "state.json"), "old");
      EXPECT_TRUE(std::filesystem::is_directory(folder / "logs"));
    } else if (c.new_there) {
      EXPECT_EQ(testing::slurp(folder / "state.json"), "new");
    } else {
      EXPECT_FALSE(std::filesystem::exists(folder));
    }
  }
}
#endif

}  // namespace
}  // namespace tovan::platform
