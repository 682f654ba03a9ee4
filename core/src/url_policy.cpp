#include "tovan/core/url_policy.hpp"

#include <algorithm>

namespace tovan {

namespace {

constexpr std::string_view kWeb = "https://";
constexpr std::string_view kMail = "mailto:";

// The opener passes the text on as it is: a blank or a control character
// could split it or read as something else further on.
bool one_plain_token(std::string_view url) {
  return std::none_of(url.begin(), url.end(), [](unsigned char ch) { return ch <= 0x20 || ch == 0x7f; });
}

}  // namespace

std::optional<UrlKind> openable_url(std::string_view url) {
  if (!one_plain_token(url)) return std::nullopt;
  if (url.starts_with(kWeb)) {
    const auto rest = url.substr(kWeb.size());
    if (rest.empty() || rest.find_first_of("/?#\\@") == 0) return std::nullopt;
    return UrlKind::WebPage;
  }
  if (url.starts_with(kMail)) {
    const auto rest = url.substr(kMail.size());
    if (rest.empty() || rest.front() == '?') return std::nullopt;
    return UrlKind::Mail;
  }
  return std::nullopt;
}

}  // namespace tovan
