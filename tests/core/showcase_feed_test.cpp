#include "tovan/core/showcase_feed.hpp"

#include <gtest/gtest.h>

namespace tovan::showcase {
namespace {

TEST(ShowcaseFeed, DaysAndVisibility) {
  EXPECT_EQ(day_number(0), 0);
  EXPECT_EQ(day_number(-1), -1);
  EXPECT_EQ(day_number(1714521600), 19844);  // 2024-05-01
  Item open, ends;
  open.id = "a";
  ends.id = "b";
  ends.end_day = 19844;
  EXPECT_EQ(showcase_items_on_day({open, ends}, 19844).size(), 2u);
  EXPECT_EQ(showcase_items_on_day({open, ends}, 19845), std::vector<Item>{open});
}

TEST(ShowcaseFeed, IconPathsAndDataUrls) {
  for (const char* ok : {"/showcase/.png", "/showcase/a_B-9.png"}) EXPECT_TRUE(showcase_icon_path(ok)) << ok;
  for (const char* bad : {"/showcase/a b.png", "/showcase/a.jpg", "/showcase/../x.png", "/other/abcd.png",
                          "/showcase/a.png?x=<b>"}) {
    EXPECT_FALSE(showcase_icon_path(bad)) << bad;
  }
  EXPECT_FALSE(showcase_icon_path("/showcase/" + std::string(61, 'a') + ".png"));
  EXPECT_TRUE(showcase_icon_path("/showcase/" + std::string(60, 'a') + ".png"));

  const std::string png("\x89PNG\r\n\x1a\n", 8);
  EXPECT_EQ(icon_data_url(png + "ab"), "data:image/png;base64,iVBORw0KGgphYg==");
  auto at_cap = png + std::string(kMaxIcon - png.size(), 'x');
  EXPECT_TRUE(icon_data_url(at_cap));
  EXPECT_FALSE(icon_data_url(at_cap + "x"));
  EXPECT_FALSE(icon_data_url("<svg onload=alert(1)>"));
  EXPECT_FALSE(icon_data_url(png.substr(0, 7)));
}

}  // namespace
}  // namespace tovan::showcase
