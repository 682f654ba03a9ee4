#include <gtest/gtest.h>

#include "../support/fake_http.hpp"
#include "tovan/app/update/update_http.hpp"

namespace tovan::app {
namespace {

using testing::FakeHttp;
using testing::FakeHttpReply;

constexpr char kMirror[] = "https://mirror.test/morvek-updates";

update::UpdateSource source(std::string_view label) {
  for (const auto& s : update::update_sources(kMirror, "acct/morvek-releases")) {
    if (s.label == label) return s;
  }
  throw std::logic_error("no such source");
}

FakeHttpReply redirect_to(const std::string& target) { return FakeHttpReply{302, {{"Location", target}}, {}, {}, {}}; }

std::string kind_of(const tl::expected<std::string, UpdateFailureKind>& r) {
  return r ? "ok" : text_of(r.error());
}

TEST(DownloadCapped, BodiesUpToTheCapAndAnyTwoHundredStatus) {
  struct Case {
    std::size_t size;
    std::size_t chunk;
    std::uint16_t status;
    const char* want;
  };
  const Case cases[] = {
      {16'384, 16'384, 200, "ok"},     {16'384, 1'000, 200, "ok"},       {16'385, 16'385, 200, "Integrity(TooLarge)"},
      {16'385, 1'000, 200, "Integrity(TooLarge)"}, {0, 1, 204, "ok"},   {10, 10, 299, "ok"},
      {10, 10, 404, "Network"},        {10, 10, 503, "Network"},         {10, 10, 302, "Network"},
  };
  for (const auto& c : cases) {
    FakeHttp http;
    const std::string body(c.size, 'm');
    FakeHttpReply reply{c.status, {}, {}, {}, {}};
    for (std::size_t at = 0; at < body.size(); at += c.chunk) reply.chunks.push_back(body.substr(at, c.chunk));
    http.on("https://mirror.test/f", reply);
    auto client = update_http_client(http, source("owner"), update_http_options(std::nullopt));
    ASSERT_TRUE(client);
    auto got = download_capped(*client, "https://mirror.test/f", 16'384);
    EXPECT_EQ(kind_of(got), c.want) << c.size << " " << c.chunk << " " << c.status;
    if (got) {
      EXPECT_EQ(*got, body);
    }
  }
}

TEST(DownloadCapped, TransportFailuresAreNetwork) {
  FakeHttp http;
  auto client = update_http_client(http, source("owner"), update_http_options(std::nullopt));
  http.once("https://mirror.test/f", FakeHttpReply::failure(TransportError::Timeout));
  EXPECT_EQ(kind_of(download_capped(*client, "https://mirror.test/f", 100)), "Network");
  FakeHttpReply cut = FakeHttpReply::ok("abc");
  cut.fail_after_body = TransportError::Network;
  http.once("https://mirror.test/f", cut);
  EXPECT_EQ(kind_of(download_capped(*client, "https://mirror.test/f", 100)), "Network");
  EXPECT_EQ(http.calls()[0].request.timeout, std::chrono::milliseconds(20'000));
}

TEST(UpdateRedirects, OnlyAllowedHostsAndAtMostTwoHops) {
  struct Case {
    const char* name;
    const char* source;
    std::vector<std::string> chain;  // each address redirects to the next; the last answers
    const char* want;
    std::size_t requests;
  };
  const std::string start = "https://start.test/x";
  const Case cases[] = {
      {"code host to its asset host", "github",
       {"https://github.com/a", "https://objects.githubusercontent.com/b"}, "ok", 2},
      {"asset host in capitals, with a port", "github",
       {"https://github.com/a", "https://OBJECTS.githubusercontent.com:443/b"}, "ok", 2},
      {"two hops", "github",
       {"https://github.com/a", "https://github.com/b", "https://release-assets.githubusercontent.com/c"}, "ok", 3},
      {"a third hop", "github",
       {"https://github.com/a", "https://github.com/b", "https://github.com/c", "https://github.com/d"}, "Network", 3},
      {"plain http", "github", {"https://github.com/a", "http://github.com/b"}, "Network", 1},
      {"user name in the host", "github", {"https://github.com/a", "https://github.com@evil.test/b"}, "Network", 1},
      {"mirror to the code host", "owner", {"https://mirror.test/a", "https://github.com/b"}, "Network", 1},
      {"mirror to itself", "owner", {"https://mirror.test/a", "https://mirror.test/b"}, "ok", 2},
  };
  for (const auto& c : cases) {
    FakeHttp http;
    for (std::size_t i = 0; i + 1 < c.chain.size(); ++i) http.on(c.chain[i], redirect_to(c.chain[i + 1]));
    http.on(c.chain.back(), FakeHttpReply::ok("body"));
    auto client = update_http_client(http, source(c.source), update_http_options(std::nullopt));
    EXPECT_EQ(kind_of(download_capped(*client, c.chain.front(), 100)), c.want) << c.name;
    EXPECT_EQ(http.calls().size(), c.requests) << c.name;
  }
}

// A relative target or one in capitals is read against the address that
// answered; the host and https rules then judge where it really leads.
TEST(UpdateRedirects, RelativeTargetsAreReadAgainstTheRequest) {
  struct Case {
    const char* location;
    const char* next;  // the address asked next; nothing when refused
  };
  const Case cases[] = {
      {"/releases/x", "https://mirror.test/releases/x"},
      {"HTTPS://mirror.test/y", "https://mirror.test/y"},
      {"z?v=1", "https://mirror.test/a/z?v=1"},
      {"../up", "https://mirror.test/up"},
      {"//mirror.test/w", "https://mirror.test/w"},
      {"?q", "https://mirror.test/a/b?q"},
      {"//evil.test/w", nullptr},
      {"https://mirror.test:443@evil.test/w", nullptr},
      {"//mirror.test@evil.test/w", nullptr},
      {"//mirror.test%40evil.test/w", nullptr},
      {"https://mirror.test\\@evil.test/w", nullptr},
      {"HTTP://mirror.test/y", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    FakeHttp http;
    http.on("https://mirror.test/a/b", redirect_to(c.location));
    if (c.next) http.on(c.next, FakeHttpReply::ok("body"));
    auto client = update_http_client(http, source("owner"), update_http_options(std::nullopt));
    EXPECT_EQ(kind_of(download_capped(*client, "https://mirror.test/a/b", 100)), c.next ? "ok" : "Network");
    ASSERT_EQ(http.calls().size(), c.next ? 2u : 1u);
    if (c.next) {
      EXPECT_EQ(http.calls()[1].request.url, c.next);
    }
  }
}

TEST(UpdateClient, RouteAndIdentity) {
  FakeHttp http;
  ASSERT_TRUE(update_http_client(http, source("owner"), update_http_options(41234)));
  ASSERT_TRUE(update_http_client(http, source("github"), update_http_options(std::nullopt)));
  const auto builds = http.builds();
  EXPECT_EQ(builds[0].route, ProxyRoute::LocalPort);
  EXPECT_EQ(builds[0].port, 41234);
  EXPECT_EQ(builds[1].route, ProxyRoute::None);
  for (const auto& b : builds) {
    EXPECT_EQ(b.user_agent, "Morvek/1.1.4 (windows-x86_64)");
    EXPECT_EQ(b.connect_timeout, std::chrono::milliseconds(8'000));
    EXPECT_EQ(b.read_timeout, std::chrono::milliseconds(30'000));
    EXPECT_EQ(b.request_timeout, std::chrono::milliseconds(0));
    EXPECT_FALSE(b.follow_redirects);
  }
  http.fail_builds(ProxyRoute::LocalPort);
  EXPECT_FALSE(update_http_client(http, source("owner"), update_http_options(41234)));
}

}  // namespace
}  // namespace tovan::app
