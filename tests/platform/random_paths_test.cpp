#include <array>
#include <cstdint>

#include <gtest/gtest.h>

#include "tovan/platform/paths.hpp"
#include "tovan/platform/random.hpp"

namespace tovan::platform {
namespace {

TEST(SystemRandom, FillsEveryByteAndDiffersEachTime) {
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
  EXPECT_EQ(r.used(), 5u);
}

TEST(DataFolder, PrefersXdgConfigHomeThenHome) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* want;  // null: an error
  };
  const Case cases[] = {
      {"/x/cfg", "/home/u", "/x/cfg/Tovan"},
      {nullptr, "/home/u", "/home/u/.config/Tovan"},
      {"", "/home/u", "/home/u/.config/Tovan"},
      {"relative/cfg", "/home/u", "/home/u/.config/Tovan"},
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

}  // namespace
}  // namespace tovan::platform
