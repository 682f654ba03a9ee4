#include "tovan/core/url_policy.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tovan {
namespace {

TEST(UrlPolicy, OnlyHttpsPagesAndMailLinksOpen) {
  struct Case {
    const char* url;
    std::optional<UrlKind> kind;
  };
  const Case cases[] = {
      {"https://tovan.app", UrlKind::WebPage},
      {"https://a.example/x?y=1#z", UrlKind::WebPage},
      {"https://wa.me/8613800000000?text=%E4%BD%A0", UrlKind::WebPage},
      {"mailto:help@tovan.app?subject=%E3%80%90&body=x", UrlKind::Mail},
      {"mailto:help@tovan.app", UrlKind::Mail},
      // Schemes the opener would hand to a local program or an unchecked page.
      {"http://tovan.example", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"ms-settings:", std::nullopt},
      {"tovan://localhost/index.html", std::nullopt},
      {"HTTPS://tovan.app", std::nullopt},
      {"MAILTO:help@tovan.app", std::nullopt},
      {"HTTPS//x", std::nullopt},
      // No host or address.
      {"https://", std::nullopt},
      {"https:///etc/passwd", std::nullopt},
      {"https://?x", std::nullopt},
      {"https://@evil.example", std::nullopt},
      {"mailto:", std::nullopt},
      {"mailto:?body=x", std::nullopt},
      // Not one plain token.
      {"https://a.example/ x", std::nullopt},
      {"https://a.example/\n", std::nullopt},
      {"mailto:a@b.example\t", std::nullopt},
      {"https://a.example/\x7f", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(openable_url(c.url), c.kind) << c.url;
}

}  // namespace
}  // namespace tovan
