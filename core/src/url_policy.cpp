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

std::optional<std::string> redirect_host(std::string_view url) {
  if (!one_plain_token(url) || url.find('\\') != std::string_view::npos || !url.starts_with(kWeb)) return std::nullopt;
  const std::string_view rest = url.substr(kWeb.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find_first_of("@%") != std::string_view::npos) return std::nullopt;
  // A bracketed IPv6 address holds colons of its own.
  const std::size_t host_end = authority.starts_with('[') ? authority.find(']') + 1 : authority.find(':');
  const std::string_view host = authority.substr(0, host_end);
  const std::string_view port = authority.substr(host.size());
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (host.empty()) return std::nullopt;
  if (!port.empty() && (port.front() != ':' || !std::all_of(port.begin() + 1, port.end(), digit))) return std::nullopt;
  std::string out(host);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace tovan
