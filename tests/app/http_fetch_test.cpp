/*
 * Runs the fetch helpers against a scripted FakeHttp, which answers by address and records the
 * clients built and the requests sent. A test sets its replies first, then builds a client from
 * the fake, fetches, and looks at the result and the records. Both fetches enforce a size cap on
 * the bytes that arrive, but they report failure differently: a subscription fetch says whether
 * the content or the network was at fault, while the uncached fetch is only checked for having a
 * body. The last tests cover error texts, proxy routes and the choice of local ports.
 */
#include <gtest/gtest.h>

#include "../support/fake_http.hpp"
#include "tovan/app/http/http_client.hpp"
#include "tovan/core/subid.hpp"
#include "tovan/platform/crash.hpp"

namespace tovan::app {
namespace {

using testing::FakeHttp;
using testing::FakeHttpReply;

constexpr std::string_view kId = "0123456789abcdef";
constexpr std::string_view kLink = "vless://u@h.example:443#a\n";

// A good node list padded with line feeds to exactly `size` bytes.
std::string subscription_of_size(std::size_t size) {
  std::string body(kLink);
  // The size must be at least that of kLink, or the link itself would be cut. The added line feeds
  // are blank lines, so the list still holds one node.
  body.resize(size, '\n');
  return body;
}

std::vector<std::string> split(const std::string& body, std::size_t parts) {
  std::vector<std::string> chunks;
  // The added 1 rounds up and keeps the step above zero when the body is shorter than parts; a
  // zero step would loop forever. Ten bytes in three parts give a step of 4 and chunks of 4, 4 and
  // 2. There may be fewer chunks than asked for, and parts must not be zero.
  std::size_t step = body.size() / parts + 1;
  for (std::size_t at = 0; at < body.size(); at += step) chunks.push_back(body.substr(at, step));
  return chunks;
}

TEST(HttpGetCapped, BodyCapAtTheLimitAndPastIt) {
  struct Case {
    std::size_t size;
    std::size_t chunks;
    bool accepted;
  };
  // The limit itself is still accepted and one byte more is not. The rows with several chunks
  // cross it in a later chunk, so the sum has to be checked, not each chunk alone.
  const Case cases[] = {
      {kSubscriptionBodyLimit, 1, true},      {kSubscriptionBodyLimit, 7, true},
      {kSubscriptionBodyLimit + 1, 1, false}, {kSubscriptionBodyLimit + 1, 9, false},
      {kSubscriptionBodyLimit * 3, 1, false},
  };
  for (const auto& c : cases) {
    FakeHttp http;
    FakeHttpReply reply;
    reply.chunks = split(subscription_of_size(c.size), c.chunks);
    http.on(subscription_url(kId), reply);
    auto client = service_http_client(http);
    auto got = http_get_capped(*client, kId, 1'700'000'000);
    SCOPED_TRACE(c.size);
    EXPECT_EQ(got.has_value(), c.accepted);
    if (!c.accepted) {
      // Too large counts as bad content, not as a network failure.
      EXPECT_EQ(got.error(), FetchError::Invalid);
    }
  }
}

// The stated length only sets room aside: true, short, huge or garbled, the
// fetch reads what arrives and judges it by its own size.
TEST(HttpGetCapped, TheStatedLengthChangesNothingRead) {
  const std::string small = subscription_of_size(300);
  const std::string large = subscription_of_size(kSubscriptionBodyLimit + 1);
  const struct {
    const std::string* body;
    std::string length;
    bool accepted;
  } cases[] = {
      {&small, "300", true},
      {&small, "10", true},
      {&small, "99999999999999999999999", true},
      {&small, "18446744073709551615", true},
      {&small, "-1", true},
      {&small, "3x", true},
      {&small, "", true},
      {&large, std::to_string(large.size()), false},
      {&large, "1", false},
  };
  // The lengths include one too big for 64 bits and the largest 64-bit value; using the latter
  // unchecked to set room aside would fail for a body of 300 bytes.
  for (const auto& c : cases) {
    FakeHttp http;
    http.on(subscription_url(kId), FakeHttpReply::ok(*c.body, {{"Content-Length", c.length}}));
    auto client = service_http_client(http);
    auto got = http_get_capped(*client, kId, 5);
    SCOPED_TRACE(c.length);
    // Must be an ASSERT, since got is dereferenced below when the row expects success.
    ASSERT_EQ(got.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(got->nodes.size(), 1u);
    }
  }
}

TEST(HttpGetCapped, TransportFailuresAreTemporaryAndHeadersReachTheReader) {
  FakeHttp http;
  auto client = service_http_client(http);
  http.once(subscription_url(kId), FakeHttpReply::failure(TransportError::Timeout));
  EXPECT_EQ(http_get_capped(*client, kId, 5).error(), FetchError::Net);

  FakeHttpReply cut = FakeHttpReply::ok(std::string(kLink));
  // The whole link arrives before the connection breaks, yet the result is Net: a body that did
  // not end properly is not used, even if it could be read.
  cut.fail_after_body = TransportError::Network;
  http.once(subscription_url(kId), cut);
  EXPECT_EQ(http_get_capped(*client, kId, 5).error(), FetchError::Net);

  http.once(subscription_url(kId),
            FakeHttpReply::ok(std::string(kLink), {{"Subscription-Userinfo", "upload=1; download=2; total=10"},
                                                   {"profile-update-interval", "6"}}));
  auto got = http_get_capped(*client, kId, 5);
  ASSERT_TRUE(got);
  // The time passed in comes back as server_now, as this reply has no date of its own.
  EXPECT_EQ(got->server_now, 5);
  EXPECT_EQ(got->update_hours, 6u);
  ASSERT_TRUE(got->info);
  EXPECT_EQ(got->info->total, 10u);

  auto calls = http.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].request.method, "GET");
  EXPECT_FALSE(calls[0].request.timeout);  // the client's own 12 s apply
  EXPECT_EQ(calls[0].options.route, ProxyRoute::Environment);
  EXPECT_EQ(calls[0].options.user_agent, "v2rayN/7.0");
}

TEST(HttpGetNocache, CapStatusAndFailures) {
  const std::string url = "https://site.example/contact.json";
  struct Case {
    const char* what;
    FakeHttpReply reply;
    bool got;
  };
  FakeHttpReply cut_body = FakeHttpReply::ok("abc");
  cut_body.fail_after_body = TransportError::Network;
  FakeHttpReply chunked;
  // 16,000 and 384 make exactly the cap of 16,384; the "z" added to the copy below makes 16,385.
  chunked.chunks = {std::string(16'000, 'x'), std::string(384, 'y')};
  FakeHttpReply chunked_over = chunked;
  chunked_over.chunks.push_back("z");
  // Among these statuses only 200 yields a body. An empty 200 counts as a success with an empty
  // string, so callers must tell it apart from no value.
  const Case cases[] = {
      {"exactly the cap", FakeHttpReply::ok(std::string(16'384, 'a')), true},
      {"one over, one chunk", FakeHttpReply::ok(std::string(16'385, 'a')), false},
      {"exactly the cap, chunked", chunked, true},
      {"one over, chunked", chunked_over, false},
      {"304", FakeHttpReply::with_status(304, "body"), false},
      {"404", FakeHttpReply::with_status(404, "body"), false},
      {"timeout", FakeHttpReply::failure(TransportError::Timeout), false},
      {"cut while reading", cut_body, false},
      {"empty 200", FakeHttpReply::ok(""), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHttp http;
    http.on(url, c.reply);
    auto client = service_http_client(http);
    auto body = http_get_nocache(*client, url, 16'384);
    EXPECT_EQ(body.has_value(), c.got);
    auto calls = http.calls();
    // Failures too make exactly one request; retrying is left to the caller.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].request.timeout, kContentTimeout);
    EXPECT_EQ(calls[0].request.headers, (HttpHeaders{{"Cache-Control", "no-cache"}}));
  }
}

TEST(NetErrorText, EveryKind) {
  EXPECT_EQ(net_error_text({NetErrorKind::Timeout, 0}), "timeout");
  EXPECT_EQ(net_error_text({NetErrorKind::Connect, 0}), "connect");
  EXPECT_EQ(net_error_text({NetErrorKind::Network, 0}), "network");
  EXPECT_EQ(net_error_text({NetErrorKind::TooLarge, 0}), "too-large");
  // The number is the status and shows up only in the text of the Http kind.
  EXPECT_EQ(net_error_text({NetErrorKind::Http, 503}), "http-503");
  EXPECT_EQ(net_error_text({NetErrorKind::Http, 404}), "http-404");
  EXPECT_EQ(net_error_text({NetErrorKind::Parse, 0}), "parse");
  EXPECT_EQ(net_error_of(TransportError::Timeout).kind, NetErrorKind::Timeout);
  EXPECT_EQ(net_error_of(TransportError::Connect).kind, NetErrorKind::Connect);
  EXPECT_EQ(net_error_of(TransportError::Network).kind, NetErrorKind::Network);
}

TEST(ClientShapes, RoutesOfTheThreeShapes) {
  FakeHttp http;
  // The clients are dropped at once, because the fake records the route of each build.
  service_http_client(http);
  proxied_http_client(http, 17890);
  optional_proxy_http_client(http, 4242);
  optional_proxy_http_client(http, std::nullopt);
  auto b = http.builds();
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[0].route, ProxyRoute::Environment);
  EXPECT_EQ(b[1].route, ProxyRoute::LocalPort);
  EXPECT_EQ(b[1].port, 17890);
  EXPECT_EQ(b[2].route, ProxyRoute::LocalPort);
  EXPECT_EQ(b[2].port, 4242);
  // Without a port the optional shape goes direct, and does not fall back to the proxy settings of
  // the environment.
  EXPECT_EQ(b[3].route, ProxyRoute::None);

  http.fail_builds(ProxyRoute::LocalPort);
  // A proxied client that cannot be built comes back as null, which callers must check; the
  // service client has no such result and panics instead.
  EXPECT_EQ(proxied_http_client(http, 1), nullptr);
  http.fail_builds(ProxyRoute::Environment);
  EXPECT_THROW(service_http_client(http), platform::Panic);
}

TEST(FreeLocalPort, NeverZeroAndTheSecondDiffers) {
  // Repeated because the system may hand out a different port each time.
  for (int i = 0; i < 20; ++i) {
    auto p = system_local_ports().free_local_port();
    ASSERT_TRUE(p);
    EXPECT_NE(*p, 0);
  }
  testing::FakeLocalPorts same({7000, 7000, 7000, 7001});
  // The fake gives its ports in order: three times the excluded 7000, which is drawn again, then
  // 7001.
  EXPECT_EQ(free_local_port_other_than(same, 7000), 7001);
  testing::FakeLocalPorts stuck(std::vector<std::uint16_t>(20, 7000));
  // The search gives up when the excluded port keeps coming, and likewise when no port can be had
  // at all, so callers must handle an empty result.
  EXPECT_EQ(free_local_port_other_than(stuck, 7000), std::nullopt);
  testing::FakeLocalPorts none;
  EXPECT_EQ(free_local_port_other_than(none, 7000), std::nullopt);
}

}  // namespace
}  // namespace tovan::app
