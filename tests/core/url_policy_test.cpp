#include "tovan/core/url_policy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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

// The host a redirect leads to is the one every URL reader connects to, or
// there is none.
TEST(UrlPolicy, RedirectHostIsReadAsAUrlReaderReadsIt) {
  struct Case {
    const char* url;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"https://svc.test/final", "svc.test"},
      {"https://SVC.Test:8443/final?x=1#y", "svc.test"},
      {"https://svc.test", "svc.test"},
      {"https://svc.test:", "svc.test"},
      {"https://svc.test?a@b", "svc.test"},
      {"https://svc.test#@other.test", "svc.test"},
      {"https://svc.test/p@other.test", "svc.test"},
      {"https://[::1]:8443/x", "[::1]"},
      // User-info, plain, encoded or behind a backslash.
      {"https://user@svc.test/", std::nullopt},
      {"https://svc.test:8443@other.test:8443/final", std::nullopt},
      {"https://user:pw@svc.test/", std::nullopt},
      {"https://@svc.test/", std::nullopt},
      {"https://svc.test%40other.test/", std::nullopt},
      {"https://svc.test%2f@other.test/", std::nullopt},
      {"https://svc.test\\@other.test/", std::nullopt},
      {"https://other.test\\svc.test/", std::nullopt},
      {"https://svc.test/\\other.test/", std::nullopt},
      {"https:\\\\other.test/", std::nullopt},
      // Not https, no host, a port that is not one, not one plain token.
      {"http://svc.test/", std::nullopt},
      {"HTTPS://svc.test/", std::nullopt},
      {"//svc.test/", std::nullopt},
      {"https:///x", std::nullopt},
      {"https://:443/x", std::nullopt},
      {"https://[::1/x", std::nullopt},
      {"https://[::1]x/", std::nullopt},
      {"https://svc.test:44x/", std::nullopt},
      {"https://svc.test:443:1/", std::nullopt},
      {"https://svc.test /x", std::nullopt},
      {"https://svc.test\t/x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(redirect_host(c.url), c.host) << c.url;
}

}  // namespace
}  // namespace tovan
