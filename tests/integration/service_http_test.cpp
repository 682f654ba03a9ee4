// The system's service clients (libcurl, WinHTTP) against the fake service:
// caps, status answers, failure kinds, proxy routing, the user agent and
// redirects.

#include <gtest/gtest.h>

#include <asio.hpp>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "../support/recording_proxy.hpp"
#include "../support/scoped_env.hpp"
#include "../support/temp_dir.hpp"
#include "../support/under_wine.hpp"
#include "fake_service.hpp"
#include "tovan/app/http/curl_http.hpp"
#include "tovan/core/endpoints.hpp"
#include "tovan/core/subid.hpp"

namespace tovan::app {
namespace {

using testing::FakeReply;
using testing::FakeService;

// The ID the subscription tests ask for. Its requests are counted under the path /sub/ plus this
// text.
constexpr const char* kServiceId = "0123456789abcdef";
// URLs name the real control host over https. The client factory taken from the fake service is
// what brings them to the test's own server.
const std::string kBase = "https://" + std::string(endpoints::control_host);

// One valid line of 26 bytes, then newlines up to exactly `size` bytes, so the body grows without
// gaining a node. A size under 26 would cut the line itself.
std::string subscription_of_size(std::size_t size) {
  std::string body = "vless://u@h.example:443#a\n";
  body.resize(size, '\n');
  return body;
}

using testing::RecordingProxy;
using testing::ScopedEnv;

class ServiceHttp : public ::testing::Test {
 protected:
  // The order of these members matters: the service is built on the folder's path and the factory
  // comes from the service, and they are destroyed in reverse.
  testing::TempDir dir;
  FakeService service{dir.path};
  std::unique_ptr<HttpClientFactory> factory = service.client_factory();
};

// Each size is tried in both framings because a chunked reply declares no length in advance: there
// the cap can only hold by counting bytes as they arrive.
TEST_F(ServiceHttp, SubscriptionCapAtTheLimitAndOneByteOver) {
  struct Case {
    std::size_t size;
    bool chunked;
    bool accepted;
  };
  const Case cases[] = {
      {kSubscriptionBodyLimit, false, true},
      {kSubscriptionBodyLimit, true, true},
      {kSubscriptionBodyLimit + 1, false, false},
      {kSubscriptionBodyLimit + 1, true, false},
  };
  auto client = service_http_client(*factory);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : " one piece"));
    FakeReply reply{200, {{"subscription-userinfo", "upload=1; download=2; total=30; expire=0"},
                          {"Date", "Sun, 06 Nov 1994 08:49:37 GMT"},
                          {"profile-update-interval", "4"}},
                    subscription_of_size(c.size)};
    reply.chunked = c.chunked;
    // A piece size one above the body's lets the unchunked reply go out whole, while the chunked
    // one is split every 65,536 bytes.
    reply.chunk_size = c.chunked ? 65'536 : c.size + 1;
    service.script_sub(kServiceId, {reply});
    auto got = http_get_capped(*client, kServiceId, 1'700'000'000);
    ASSERT_EQ(got.has_value(), c.accepted);
    if (c.accepted) {
      // This is the reply's Date header in Unix seconds. The caller passed 1,700,000,000 as its
      // own clock, so a result that ignored the header would show.
      EXPECT_EQ(got->server_now, 784'111'777);
      EXPECT_EQ(got->update_hours, 4u);
      EXPECT_EQ(got->info->total, 30u);
      EXPECT_EQ(got->nodes.size(), 1u);
    } else {
      // Too large counts as Invalid, the same kind as a body that is no subscription, and not as
      // Net, which a cut connection gives.
      EXPECT_EQ(got.error(), FetchError::Invalid);
    }
  }
}

TEST_F(ServiceHttp, SubscriptionStatusesAndCutConnections) {
  auto client = service_http_client(*factory);
  struct Case {
    const char* what;
    FakeReply reply;
    // Every case below holds an error, so the value half only serves the has_value() comparison.
    tl::expected<std::size_t, FetchError> want;
  };
  // Half of the 100,000 bytes arrive, in pieces of 10,000. The valid line is in the first piece,
  // so taking a partial body for a whole one would yield a node instead of Net.
  FakeReply cut{200, {}, subscription_of_size(100'000)};
  cut.cut_after = 50'000;
  cut.chunk_size = 10'000;
  FakeReply cut_chunked = cut;
  cut_chunked.chunked = true;
  // The 404 carries a valid line and must still be Invalid: the status decides before the body
  // does. 503 and 429 are Net, like a lost connection.
  const Case cases[] = {
      {"404", {404, {}, "vless://u@h.example:443#a"}, tl::unexpected(FetchError::Invalid)},
      {"503", {503, {}, ""}, tl::unexpected(FetchError::Net)},
      {"429", {429, {}, ""}, tl::unexpected(FetchError::Net)},
      {"garbage body", {200, {}, "<html>hello</html>"}, tl::unexpected(FetchError::Invalid)},
      {"cut mid-body", cut, tl::unexpected(FetchError::Net)},
      {"cut mid-chunk", cut_chunked, tl::unexpected(FetchError::Net)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The skip leaves the whole test, not just this pass of the loop, so this case has to stay
    // last or the ones after it would not run under Wine.
    if (c.reply.chunked && c.reply.cut_after && testing::under_wine()) {  // the last case
      GTEST_SKIP() << "Wine's WinHTTP ends a chunked body cut before its last chunk as if it were whole";
    }
    service.script_sub(kServiceId, {c.reply});
    auto got = http_get_capped(*client, kServiceId, 5);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) {
      EXPECT_EQ(got.error(), c.want.error());
    }
  }
}

TEST_F(ServiceHttp, NocacheCapAndStatuses) {
  struct Case {
    const char* what;
    FakeReply reply;
    bool got;
  };
  // Sixteen chunks of 1,000 bytes and one of 384 add up to exactly 16,384, so the cap is reached
  // only as a sum over chunks.
  FakeReply exact_chunked{200, {}, std::string(16'384, 'a')};
  exact_chunked.chunked = true;
  exact_chunked.chunk_size = 1'000;
  // The chunk size exceeds the body, so a single chunk of 16,385 bytes crosses the cap with
  // nothing received before it.
  FakeReply over_one_chunk{200, {}, std::string(16'385, 'a')};
  over_one_chunk.chunked = true;
  over_one_chunk.chunk_size = 100'000;
  const Case cases[] = {
      {"exactly the cap", {200, {}, std::string(16'384, 'a')}, true},
      {"exactly the cap, chunked", exact_chunked, true},
      {"one over", {200, {}, std::string(16'385, 'a')}, false},
      {"one over, in one chunk", over_one_chunk, false},
      {"304", {304, {}, ""}, false},
      {"404", {404, {}, "{}"}, false},
  };
  auto client = service_http_client(*factory);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The handler keeps its own copy of the reply, and each pass sets the route again for the same
    // path.
    service.route("GET", "/feed.json", [r = c.reply](const testing::FakeRequest&) { return r; });
    auto body = http_get_nocache(*client, kBase + "/feed.json", 16'384);
    EXPECT_EQ(body.has_value(), c.got);
  }
  // Only the last request, the one answered with 404, is looked at.
  auto reqs = service.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().header("Cache-Control"), "no-cache");
  EXPECT_EQ(reqs.back().header("User-Agent"), "v2rayN/7.0");
}

// Sends one GET and returns how it failed.
std::optional<TransportError> failure_of(HttpClient& client, const std::string& url,
                                         std::optional<std::chrono::milliseconds> timeout = {}) {
  // The sink takes every chunk, so a failure reported here comes from the transport and never from
  // the receiver stopping it.
  struct Sink : HttpBodySink {
    bool on_chunk(std::string_view) override { return true; }
  } sink;
  HttpRequest req;
  req.url = url;
  req.timeout = timeout;
  auto res = client.send(req, sink);
  // A response of any status counts as no failure, as the status is not read.
  if (res) return std::nullopt;
  return res.error().kind;
}

TEST_F(ServiceHttp, TransportFailureKinds) {
  auto client = service_http_client(*factory);
  FakeReply slow{200, {}, "late"};
  // The delay is far beyond the 300 ms the request allows, so the timeout ends it.
  slow.delay = std::chrono::seconds(20);
  service.route("GET", "/slow", [slow](const testing::FakeRequest&) { return slow; });
  // The first 1,000 of 200,000 bytes are sent before the cut, so the connection stood and the kind
  // is Network, not Connect.
  FakeReply reset{200, {}, std::string(200'000, 'x')};
  reset.cut_after = 1'000;
  reset.chunk_size = 1'000;
  service.route("GET", "/reset", [reset](const testing::FakeRequest&) { return reset; });

  EXPECT_EQ(failure_of(*client, kBase + "/slow", std::chrono::milliseconds(300)), TransportError::Timeout);
  EXPECT_EQ(failure_of(*client, kBase + "/reset"), TransportError::Network);

  // A port that nobody listens on: the connection is refused.
  auto closed = system_local_ports().free_local_port();
  ASSERT_TRUE(closed);
  auto refused_client = service_http_client(*service.client_factory_to(*closed));
  EXPECT_EQ(failure_of(*refused_client, kBase + "/x"), TransportError::Connect);
}

TEST_F(ServiceHttp, UntrustedAuthorityIsAConnectFailure) {
#ifdef _WIN32
  GTEST_SKIP() << "the fake service speaks plain HTTP on Windows; WinHTTP's trust is tested on its own TLS server";
#else
  // The production trust store does not know the test authority.
  CurlTestRouting untrusted = service.routing();
  // Only the authority is removed. The routing to the fake service stays, so the handshake is what
  // fails, and it is reported as Connect.
  untrusted.ca_file.clear();
  auto untrusted_client = service_http_client(*make_curl_http_factory(untrusted));
  EXPECT_EQ(failure_of(*untrusted_client, kBase + "/x"), TransportError::Connect);
#endif
}

TEST_F(ServiceHttp, RedirectsFollowedOnlyToHttps) {
  service.route("GET", "/to-https", [](const testing::FakeRequest&) {
    return FakeReply{302, {{"Location", kBase + "/sub/" + kServiceId}}, ""};
  });
  service.route("GET", "/to-http", [](const testing::FakeRequest&) {
    return FakeReply{302, {{"Location", "http://" + std::string(endpoints::control_host) + "/sub/" + kServiceId}}, ""};
  });
  // If the redirect to http were followed, this reply would be there to fetch.
  service.script_sub(kServiceId, {FakeReply{200, {}, "payload"}});
  auto client = service_http_client(*factory);
  EXPECT_EQ(http_get_nocache(*client, kBase + "/to-http", 100), std::nullopt);
  // A missing body alone could have other causes; the count of zero shows the target was never
  // asked. It has to be checked before the https redirect raises it to one.
  EXPECT_EQ(service.requests_to("/sub/" + std::string(kServiceId)), 0u);
#ifdef _WIN32
  GTEST_SKIP() << "a redirect to https needs a TLS server, and the fake service speaks plain HTTP on Windows";
#endif
  EXPECT_EQ(http_get_nocache(*client, kBase + "/to-https", 100), "payload");
  EXPECT_EQ(service.requests_to("/sub/" + std::string(kServiceId)), 1u);
}

// libcurl connects to the host after the user-info: a redirect that names
// one is refused, though here both hosts lead to the service itself.
TEST_F(ServiceHttp, RedirectsWithUserInfoAreRefused) {
#ifdef _WIN32
  GTEST_SKIP() << "a redirect to https needs a TLS server, and the fake service speaks plain HTTP on Windows";
#endif
  const std::string host(endpoints::control_host);
  const std::string sub = "/sub/" + std::string(kServiceId);
  service.script_sub(kServiceId, {FakeReply{200, {}, "payload"}});
  // In the first location the control host and 443 stand before the @, so they are a user name and
  // password, not host and port. The third has no scheme and takes https from the URL that
  // redirected.
  for (const std::string& location : {"https://" + host + ":443@" + host + sub, "https://user@" + host + sub,
                                      "//user:pw@" + host + sub}) {
    SCOPED_TRACE(location);
    service.route("GET", "/hop", [location](const testing::FakeRequest&) {
      return FakeReply{302, {{"Location", location}}, ""};
    });
    EXPECT_EQ(http_get_nocache(*service_http_client(*factory), kBase + "/hop", 100), std::nullopt);
    // The count runs over all passes, so one followed redirect would fail this and each later
    // pass.
    EXPECT_EQ(service.requests_to(sub), 0u);
  }
}

TEST_F(ServiceHttp, ProxyRoutingOfTheThreeShapes) {
  // Neither recorder delivers the page, so a proxied request ends without a body and only a direct
  // one returns "pong".
  RecordingProxy env_proxy;
  RecordingProxy core_port;
  ScopedEnv env;
  env.set("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(env_proxy.port()));
#ifdef _WIN32
  // The fake service's requests are plain HTTP on Windows: a proxy is asked
  // with the whole URL, and the environment's entry for http is read.
  env.set("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(env_proxy.port()));
  const std::string proxy_verb = "GET ";
#else
  // For an https URL the client first asks the proxy for a tunnel, so the line it records starts
  // with CONNECT.
  const std::string proxy_verb = "CONNECT ";
#endif
  service.route("GET", "/ping", [](const testing::FakeRequest&) { return FakeReply{200, {}, "pong"}; });

  // The general client honours the environment.
  EXPECT_EQ(http_get_nocache(*service_http_client(*factory), kBase + "/ping", 10), std::nullopt);
  // Asserted, not expected, because the next line reads the first element.
  ASSERT_EQ(env_proxy.lines().size(), 1u);
  EXPECT_EQ(env_proxy.lines()[0].rfind(proxy_verb, 0), 0u) << env_proxy.lines()[0];

  // Without a port: no proxy at all, whatever the environment says.
  EXPECT_EQ(http_get_nocache(*optional_proxy_http_client(*factory, std::nullopt), kBase + "/ping", 10), "pong");
  EXPECT_EQ(env_proxy.lines().size(), 1u);

  // With a port: through the core's port, not the environment's proxy.
  EXPECT_EQ(http_get_nocache(*proxied_http_client(*factory, core_port.port()), kBase + "/ping", 10), std::nullopt);
  // Given a port, the optional form must act like the proxied one, which makes two lines at the
  // core's port.
  EXPECT_EQ(http_get_nocache(*optional_proxy_http_client(*factory, core_port.port()), kBase + "/ping", 10),
            std::nullopt);
  EXPECT_EQ(core_port.lines().size(), 2u);
  EXPECT_EQ(env_proxy.lines().size(), 1u);
}

}  // namespace
}  // namespace tovan::app
