// The proxy environment variables as both systems' clients read them.

#include <gtest/gtest.h>

#include <map>

#include "tovan/app/http/proxy_settings.hpp"

namespace tovan::app {
namespace {

TEST(ProxyFromEnvironment, UpperAndLowerCase) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    const char* url;
    const char* proxy;
    const char* no_proxy;
  };
  const Case cases[] = {
      {"upper-case HTTP_PROXY applies to http", {{"HTTP_PROXY", "http://p:1"}}, "http://a.example/", "http://p:1", ""},
      {"lower-case wins over upper", {{"http_proxy", "http://l:1"}, {"HTTP_PROXY", "http://u:1"}}, "http://a/", "http://l:1", ""},
      {"https uses HTTPS_PROXY", {{"HTTPS_PROXY", "http://s:1"}, {"HTTP_PROXY", "http://u:1"}}, "https://a/", "http://s:1", ""},
      {"https ignores HTTP_PROXY", {{"HTTP_PROXY", "http://u:1"}}, "https://a/", "", ""},
      {"ALL_PROXY as the fallback", {{"all_proxy", "socks5://x:1"}}, "https://a/", "socks5://x:1", ""},
      {"NO_PROXY in either case", {{"NO_PROXY", "a.example"}, {"https_proxy", "http://s:1"}}, "https://a/", "http://s:1", "a.example"},
      {"empty counts as unset", {{"https_proxy", ""}, {"HTTPS_PROXY", "http://s:2"}}, "https://a/", "http://s:2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    static const std::map<std::string, std::string>* current;
    current = &c.env;
    auto got = proxy_from_environment(c.url, [](const char* name) -> const char* {
      auto it = current->find(name);
      return it == current->end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got.proxy, c.proxy);
    EXPECT_EQ(got.no_proxy, c.no_proxy);
  }
}

TEST(ProxyEndpoint, ReadsWhatTheVariablesHold) {
  struct Case {
    const char* text;
    std::optional<ProxyEndpoint> want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", ProxyEndpoint{"http", "127.0.0.1", 8080, "", ""}},
      {"HTTP://proxy.example:3128/", ProxyEndpoint{"http", "proxy.example", 3128, "", ""}},
      {"proxy.example", ProxyEndpoint{"http", "proxy.example", 1080, "", ""}},
      {"socks5://10.0.0.1:1080", ProxyEndpoint{"socks5", "10.0.0.1", 1080, "", ""}},
      {"http://u%40x:p%3Aw@p.example:8", ProxyEndpoint{"http", "p.example", 8, "u@x", "p:w"}},
      {"http://user@p.example:8", ProxyEndpoint{"http", "p.example", 8, "user", ""}},
      {"http://[::1]:9", ProxyEndpoint{"http", "[::1]", 9, "", ""}},
      {" http://p.example:1 ", ProxyEndpoint{"http", "p.example", 1, "", ""}},
      {"http://p.example:0", std::nullopt},
      {"http://p.example:65536", std::nullopt},
      {"http://p.example:8x", std::nullopt},
      {"http://p.example:8/path", std::nullopt},
      {"http://", std::nullopt},
      {"http://[::1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_proxy_endpoint(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->scheme, c.want->scheme);
    EXPECT_EQ(got->host, c.want->host);
    EXPECT_EQ(got->port, c.want->port);
    EXPECT_EQ(got->user, c.want->user);
    EXPECT_EQ(got->password, c.want->password);
  }
}

TEST(NoProxy, ExemptsTheHostAndTheNamesUnderIt) {
  struct Case {
    const char* host;
    const char* no_proxy;
    bool exempt;
  };
  const Case cases[] = {
      {"a.example", "*", true},
      {"a.example", "a.example", true},
      {"A.Example", "a.EXAMPLE", true},
      {"x.a.example", "a.example", true},
      {"x.a.example", ".a.example", true},
      {"a.example", ".a.example", true},
      {"ba.example", "a.example", false},
      {"a.example.org", "a.example", false},
      {"127.0.0.1", "localhost, 127.0.0.1", true},
      {"127.0.0.10", "127.0.0.1", false},
      {"a.example.", "a.example", true},
      {"a.example", "", false},
      {"a.example", " , ,", false},
      {"a.example", "b.example,*.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " / " + c.no_proxy);
    EXPECT_EQ(no_proxy_exempts(c.host, c.no_proxy), c.exempt);
  }
}

}  // namespace
}  // namespace tovan::app
