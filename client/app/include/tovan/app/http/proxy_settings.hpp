#pragma once
// The proxy environment variables as the service's clients read them. The
// Linux client hands the results to libcurl; the Windows client decides from
// them itself, so both route a request the same way.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovan::app {

// The proxy that a request to `url` takes from the environment: the scheme's
// variable, then ALL_PROXY, each in lower then upper case. libcurl itself
// ignores an upper-case HTTP_PROXY; this one does not. `getenv` is injected
// for tests.
struct EnvProxy {
  std::string proxy;     // empty: none
  std::string no_proxy;  // empty: none
};
EnvProxy proxy_from_environment(std::string_view url, const char* (*getenv)(const char*));

// A proxy address as the variables write it: "[scheme://][user[:password]@]host[:port][/]".
// No scheme means http; no port means 1080, as libcurl has it. The user and
// password are percent-decoded.
struct ProxyEndpoint {
  std::string scheme;  // lower case
  std::string host;    // an IPv6 address keeps its brackets
  std::uint16_t port = 1080;
  std::string user;
  std::string password;
};
// None when the text is no proxy address.
std::optional<ProxyEndpoint> parse_proxy_endpoint(std::string_view text);

// Whether NO_PROXY's comma-separated list exempts `host` from the proxy: "*"
// exempts every host; an entry matches the host itself and the names under
// it ("example.com" and ".example.com" both match "a.example.com"), without
// regard to case.
bool no_proxy_exempts(std::string_view host, std::string_view no_proxy);

}  // namespace tovan::app
