#include <array>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tovan/app/commands/qr_svg.hpp"

namespace tovan::app {
namespace {

// The picture read back into modules: size in pixels, module size, and the
// dark modules of the whole picture (quiet zone included).
struct Picture {
  int size = 0;
  int module = 0;
  int across = 0;
  std::vector<std::vector<bool>> dark;

  bool at(int x, int y) const { return dark.at(static_cast<std::size_t>(y)).at(static_cast<std::size_t>(x)); }
};

Picture read_back(const std::string& svg) {
  Picture p;
  std::smatch m;
  EXPECT_TRUE(std::regex_search(svg, m, std::regex(R"re(width="(\d+)" height="(\d+)")re")));
  p.size = std::stoi(m[1]);
  EXPECT_EQ(m[1], m[2]);
  std::vector<std::array<int, 3>> runs;  // x, y, width in pixels
  const std::regex run(R"(M(\d+) (\d+)h(\d+)v(\d+)h-(\d+)z)");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), run); it != std::sregex_iterator(); ++it) {
    const auto& r = *it;
    if (p.module == 0) p.module = std::stoi(r[4]);
    EXPECT_EQ(std::stoi(r[4]), p.module);
    EXPECT_EQ(r[3], r[5]);
    runs.push_back({std::stoi(r[1]), std::stoi(r[2]), std::stoi(r[3])});
  }
  p.across = p.size / p.module;
  EXPECT_EQ(p.across * p.module, p.size);
  p.dark.assign(static_cast<std::size_t>(p.across), std::vector<bool>(static_cast<std::size_t>(p.across)));
  for (const auto& [x, y, w] : runs) {
    for (int i = 0; i < w / p.module; ++i) {
      p.dark[static_cast<std::size_t>(y / p.module)][static_cast<std::size_t>(x / p.module + i)] = true;
    }
  }
  return p;
}

// The 7x7 finder pattern with its corner at module (x, y) of the symbol.
bool finder_at(const Picture& p, int x, int y) {
  for (int dy = 0; dy < 7; ++dy) {
    for (int dx = 0; dx < 7; ++dx) {
      const bool ring = dx == 0 || dy == 0 || dx == 6 || dy == 6;
      const bool core = dx >= 2 && dx <= 4 && dy >= 2 && dy <= 4;
      if (p.at(4 + x + dx, 4 + y + dy) != (ring || core)) return false;
    }
  }
  return true;
}

// The error-correction level from the format bits beside the top-left finder
// (0 is M), or -1 when the bits are not a valid format code.
int error_level(const Picture& p) {
  auto bit = [&](int x, int y) { return p.at(4 + x, 4 + y) ? 1 : 0; };
  int bits = 0;
  for (int i = 0; i <= 5; ++i) bits |= bit(8, i) << i;
  bits |= bit(8, 7) << 6;
  bits |= bit(8, 8) << 7;
  bits |= bit(7, 8) << 8;
  for (int i = 9; i < 15; ++i) bits |= bit(14 - i, 8) << i;
  const int data = (bits ^ 0x5412) >> 10;
  int rem = data;
  for (int i = 0; i < 10; ++i) rem = (rem << 1) ^ ((rem >> 9) * 0x537);
  if (((data << 10 | rem) ^ 0x5412) != bits) return -1;
  return data >> 3;
}

TEST(QrSvg, SmallestVersionAtLevelMWithQuietZoneAndAtLeast220Pixels) {
  struct Case {
    std::string text;
    int modules;  // the symbol's width; version = (modules - 17) / 4
    int pixel;    // one module's size
  };
  const Case cases[] = {
      {std::string(14, 'a'), 21, 8},     // 14 bytes fill version 1
      {std::string(15, 'a'), 25, 7},
      {"9c4e1b7d2a6f3f9a", 25, 7},       // a service ID
      {std::string(34, '7'), 21, 8},     // digits go in the numeric mode
      {std::string(35, '7'), 25, 7},
      {std::string(2331, 'a'), 177, 2},  // the most bytes version 40 holds at M
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20) + " (" + std::to_string(c.text.size()) + ")");
    auto svg = qr_svg(c.text, kShareColours);
    ASSERT_TRUE(svg);
    const Picture p = read_back(*svg);
    EXPECT_EQ(p.across, c.modules + 8);
    EXPECT_EQ(p.module, c.pixel);
    EXPECT_GE(p.size, 220);
    EXPECT_EQ(error_level(p), 0);
    const int n = c.modules;
    EXPECT_TRUE(finder_at(p, 0, 0));
    EXPECT_TRUE(finder_at(p, n - 7, 0));
    EXPECT_TRUE(finder_at(p, 0, n - 7));
    EXPECT_FALSE(finder_at(p, n - 7, n - 7));
    for (int i = 0; i < p.across; ++i) {
      for (int q = 0; q < 4; ++q) {
        EXPECT_FALSE(p.at(i, q) || p.at(q, i) || p.at(i, p.across - 1 - q) || p.at(p.across - 1 - q, i));
      }
    }
  }
}

TEST(QrSvg, ColoursAreTheCallersAndTheEdgesCrisp) {
  auto share = qr_svg("9c4e1b7d2a6f3f9a", kShareColours).value();
  EXPECT_NE(share.find(R"(fill="#FFFFFF")"), std::string::npos);
  EXPECT_NE(share.find(R"(fill="#14161B")"), std::string::npos);
  EXPECT_NE(share.find(R"(shape-rendering="crispEdges")"), std::string::npos);
  EXPECT_EQ(share.rfind("<svg ", 0), 0u);
  auto contact = qr_svg("https://wa.me/15550100?text=hi", kContactColours).value();
  EXPECT_NE(contact.find(R"(fill="#f6f8f1")"), std::string::npos);
  EXPECT_NE(contact.find(R"(fill="#22703c")"), std::string::npos);
}

TEST(QrSvg, NothingForTextThatCannotBeEncoded) {
  EXPECT_FALSE(qr_svg(std::string(2332, 'a'), kShareColours));
  EXPECT_FALSE(qr_svg("", kShareColours));
  // A NUL byte does not cut the text short.
  auto with_nul = qr_svg(std::string("ab\0cd", 5), kShareColours);
  ASSERT_TRUE(with_nul);
  EXPECT_NE(*with_nul, qr_svg("ab", kShareColours).value());
}

}  // namespace
}  // namespace tovan::app
