/*
 * Finds the proxy for a URL in the environment, takes a proxy address apart and decides whether a
 * host is exempt from it. The three steps are independent and work on plain text: the first
 * returns raw strings, which the other two can parse. The environment is read through a function
 * passed in, so the lookup does not depend on the process's own variables.
 */
#include "tovan/app/http/proxy_settings.hpp"

#include <charconv>

namespace tovan::app {

// Named apart, so a unity batch with the clients' sources sees no clash.
namespace proxy_text {
namespace {

// Changes ASCII letters only and so does not depend on the locale; other bytes stay as they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool iequals_prefix(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Turns "%41" into 4 * 16 + 1 = 65, the letter A. An incomplete or invalid escape such as "%4" or
// "%zz" is kept as written and is no error.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_digit(s[i + 1]);
      const int lo = hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The lower-case name wins. A variable that is set but empty counts as unset, so the upper-case
// one is still tried.
const char* env_either(const char* lower_name, const char* upper_name, const char* (*getenv)(const char*)) {
  const char* v = getenv(lower_name);
  if (v && *v) return v;
  v = getenv(upper_name);
  return v && *v ? v : nullptr;
}

}  // namespace
}  // namespace proxy_text

// The variable for the URL's scheme comes first and all_proxy is the fallback. A URL that is
// neither http nor https has only the fallback.
EnvProxy proxy_from_environment(std::string_view url, const char* (*getenv)(const char*)) {
  EnvProxy out;
  const char* proxy = nullptr;
  if (proxy_text::iequals_prefix(url, "https://")) {
    proxy = proxy_text::env_either("https_proxy", "HTTPS_PROXY", getenv);
  } else if (proxy_text::iequals_prefix(url, "http://")) {
    proxy = proxy_text::env_either("http_proxy", "HTTP_PROXY", getenv);
  }
  if (!proxy) proxy = proxy_text::env_either("all_proxy", "ALL_PROXY", getenv);
  if (proxy) out.proxy = proxy;
  if (const char* no = proxy_text::env_either("no_proxy", "NO_PROXY", getenv)) out.no_proxy = no;
  return out;
}

std::optional<ProxyEndpoint> parse_proxy_endpoint(std::string_view text) {
  text = proxy_text::trim(text);
  ProxyEndpoint out;
  out.scheme = "http";
  if (auto sep = text.find("://"); sep != std::string_view::npos) {
    out.scheme.clear();
    for (char c : text.substr(0, sep)) out.scheme.push_back(proxy_text::lower(c));
    text.remove_prefix(sep + 3);
  }
  // This runs before the user part is split off, so a slash in a password has to be written as
  // %2F.
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    // Only a bare "/" may follow the address.
    if (slash + 1 != text.size()) return std::nullopt;
    text = text.substr(0, slash);
  }
  // The last "@" separates the address, so a password may contain one. The first colon ends the
  // user name, so a password may contain colons as well.
  if (auto at = text.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = text.substr(0, at);
    text.remove_prefix(at + 1);
    auto colon = userinfo.find(':');
    out.user = proxy_text::percent_decode(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) out.password = proxy_text::percent_decode(userinfo.substr(colon + 1));
  }
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
    // An IPv6 host keeps its brackets in the result.
    text = text.substr(0, close + 1);
  } else if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
    port = text.substr(colon + 1);
    text = text.substr(0, colon);
  }
  // Refuses an IPv6 address without brackets: "::1" was split at its last colon into ":" and "1",
  // and the colon left in the host gives it away.
  if (text.empty() || (text.front() != '[' && text.find_first_of(" \t:@") != std::string_view::npos)) {
    return std::nullopt;
  }
  out.host = std::string(text);
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text has to be a number from 1 to 65535, so "80x", "0" and "65536" are refused.
    if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65'535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

// An entry covers the host itself and its subdomains, without regard to case. Entries are compared
// as text only, so an address range is not understood.
bool no_proxy_exempts(std::string_view host, std::string_view no_proxy) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  while (!no_proxy.empty()) {
    auto comma = no_proxy.find(',');
    std::string_view entry = proxy_text::trim(no_proxy.substr(0, comma));
    no_proxy = comma == std::string_view::npos ? std::string_view{} : no_proxy.substr(comma + 1);
    if (entry == "*") return true;
    while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
    if (entry.empty()) continue;
    if (proxy_text::iequals(host, entry)) return true;
    // The character before the match has to be a dot. For "example.com", "api.example.com" has one
    // at index 15 - 11 - 1 = 3 and matches, while "badexample.com" has a "d" at index 2 and does
    // not.
    if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        proxy_text::iequals(host.substr(host.size() - entry.size()), entry)) {
      return true;
    }
  }
  return false;
}

}  // namespace tovan::app
