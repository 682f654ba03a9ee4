// The system's HTTP clients (libcurl on Linux, WinHTTP on Windows) against an
// in-process plain-HTTP server: what a request sends, how the answer streams,
// caps, cut answers, time-outs, redirects and the three proxy routes. The
// TLS cases run against the fake service over libcurl (tests/integration),
// and over WinHTTP in windows/system_tls_test.cpp.

#include <gtest/gtest.h>

#include <asio.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "../support/free_port.hpp"
#include "../support/plain_http_server.hpp"
#include "../support/recording_proxy.hpp"
#include "../support/scoped_env.hpp"
#include "../support/under_wine.hpp"
#include "tovan/app/http/http_client.hpp"

namespace tovan::app {
namespace {

using namespace std::chrono_literals;

using testing::PlainHttpServer;
using testing::PlainReply;
using testing::PlainRequest;

using testing::RecordingProxy;

// Notes the head and each chunk as they arrive.
struct Recorder final : HttpBodySink {
  std::vector<std::string> events;
  std::string body;
  bool on_head(const HttpResponseHead& head) override {
    events.push_back(fmt::format("head {}", head.status));
    return true;
  }
  bool on_chunk(std::string_view chunk) override {
    if (events.empty() || events.back() != "chunk") events.emplace_back("chunk");
    body.append(chunk);
    return true;
  }
};

std::string header(const HttpHeaders& headers, std::string_view name) {
  return first_header(headers, name).value_or("");
}

class SystemHttp : public ::testing::Test {
 protected:
  PlainHttpServer server;
  std::unique_ptr<HttpClientFactory> factory = make_system_http_factory();

  std::shared_ptr<HttpClient> client(HttpClientOptions options = {}) {
    auto c = factory->make(options);
    EXPECT_TRUE(c);
    return c;
  }
};

TEST_F(SystemHttp, SendsTheRequestAndStreamsTheAnswerHeadFirst) {
  server.any([](const PlainRequest&) { return PlainReply{201, {{"X-Reply", "yes"}}, std::string(100'000, 'b')}; });
  struct Case {
    const char* method;
    std::string body;
    bool answer_body;
  };
  const Case cases[] = {
      {"GET", "", true}, {"POST", "a=1&b=2", true}, {"PUT", "{\"x\":1}", true}, {"DELETE", "", true}, {"HEAD", "", false},
  };
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method);
    HttpRequest req;
    req.method = k.method;
    req.url = server.url("/echo?q=1");
    req.body = k.body;
    req.headers = {{"X-Test", "値"}, {"Content-Type", "text/plain"}};
    Recorder sink;
    auto got = c->send(req, sink);
    ASSERT_TRUE(got) << got.error().detail;
    EXPECT_FALSE(got->stopped);
    EXPECT_EQ(got->head.status, 201);
    EXPECT_EQ(header(got->head.headers, "X-Reply"), "yes");
    if (k.answer_body) {
      EXPECT_EQ(sink.events, (std::vector<std::string>{"head 201", "chunk"}));
      EXPECT_EQ(sink.body.size(), 100'000u);
    } else {
      EXPECT_EQ(sink.events, (std::vector<std::string>{"head 201"}));
    }
    const PlainRequest seen = server.requests().back();
    EXPECT_EQ(seen.method, k.method);
    EXPECT_EQ(seen.target, "/echo?q=1");
    EXPECT_EQ(seen.body, k.body);
    EXPECT_EQ(seen.header("X-Test"), "値");
    EXPECT_EQ(seen.header("User-Agent"), kServiceUserAgent);
  }
}

TEST_F(SystemHttp, ASinkEndsTheTransferWithoutAFailure) {
  server.any([](const PlainRequest&) { return PlainReply{200, {}, std::string(500'000, 'x')}; });
  struct Stopper final : HttpBodySink {
    bool at_head;
    std::size_t chunks = 0;
    explicit Stopper(bool head) : at_head(head) {}
    bool on_head(const HttpResponseHead&) override { return !at_head; }
    bool on_chunk(std::string_view) override {
      ++chunks;
      return false;
    }
  };
  for (bool at_head : {true, false}) {
    SCOPED_TRACE(at_head ? "at the head" : "at the first chunk");
    Stopper sink(at_head);
    HttpRequest req;
    req.url = server.url("/big");
    auto got = client()->send(req, sink);
    ASSERT_TRUE(got) << got.error().detail;
    EXPECT_TRUE(got->stopped);
    EXPECT_EQ(got->head.status, 200);
    EXPECT_EQ(sink.chunks, at_head ? 0u : 1u);
  }
}

TEST_F(SystemHttp, CapsStatusesAndCutAnswers) {
  auto serve = [this](const std::string& path, int status, std::size_t size, bool chunked,
                      std::optional<std::size_t> cut = {}) {
    PlainReply reply{status, {}, std::string(size, 'a')};
    reply.chunked = chunked;
    reply.chunk_size = 1'000;
    reply.cut_after = cut;
    server.route("GET", path, [reply](const PlainRequest&) { return reply; });
  };
  serve("/exact", 200, 16'384, false);
  serve("/exact-chunked", 200, 16'384, true);
  serve("/over", 200, 16'385, false);
  serve("/over-chunked", 200, 16'385, true);
  serve("/missing", 404, 2, false);
  serve("/unchanged", 304, 0, false);
  auto c = client();
  struct Case {
    const char* path;
    bool got;
  };
  for (const auto& k : {Case{"/exact", true}, Case{"/exact-chunked", true}, Case{"/over", false},
                        Case{"/over-chunked", false}, Case{"/missing", false}, Case{"/unchanged", false}}) {
    SCOPED_TRACE(k.path);
    auto body = http_get_nocache(*c, server.url(k.path), 16'384);
    EXPECT_EQ(body.has_value(), k.got);
    if (body) {
      EXPECT_EQ(body->size(), 16'384u);
    }
  }
  EXPECT_EQ(server.requests().back().header("Cache-Control"), "no-cache");

  serve("/cut", 200, 200'000, false, 50'000);
  serve("/cut-chunked", 200, 200'000, true, 50'000);
  for (const std::string path : {"/cut", "/cut-chunked"}) {
    SCOPED_TRACE(path);
    if (path == "/cut-chunked" && testing::under_wine()) {
      GTEST_SKIP() << "Wine's WinHTTP ends a chunked body cut before its last chunk as if it were whole";
    }
    Recorder sink;
    HttpRequest req;
    req.url = server.url(path);
    auto got = c->send(req, sink);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, TransportError::Network);
    EXPECT_TRUE(got.error().after_head);
    EXPECT_LT(sink.body.size(), 200'000u);
  }
}

TEST_F(SystemHttp, TimeOutsStallsAndRefusedConnections) {
  PlainReply slow{200, {}, "late"};
  slow.delay = 20s;
  server.route("GET", "/slow", [slow](const PlainRequest&) { return slow; });
  // The head, then nothing.
  PlainReply stall{200, {}, std::string(2'000, 's')};
  stall.cut_after = 0;
  stall.hold = true;
  server.route("GET", "/stall", [stall](const PlainRequest&) { return stall; });
  auto failure = [](HttpClient& c, const std::string& url,
                    std::optional<std::chrono::milliseconds> timeout = {}) -> std::optional<TransportError> {
    Recorder sink;
    HttpRequest req;
    req.url = url;
    req.timeout = timeout;
    auto got = c.send(req, sink);
    if (got) return std::nullopt;
    return got.error().kind;
  };
  EXPECT_EQ(failure(*client(), server.url("/slow"), 300ms), TransportError::Timeout);

  HttpClientOptions patient;
  patient.request_timeout = 0ms;
  patient.read_timeout = 1s;
  EXPECT_EQ(failure(*client(patient), server.url("/stall")), TransportError::Timeout);

  EXPECT_EQ(failure(*client(), fmt::format("http://127.0.0.1:{}/x", testing::free_port())), TransportError::Connect);
}

TEST_F(SystemHttp, RedirectsAreFollowedOnlyToHttps) {
  const int closed = testing::free_port();
  server.route("GET", "/to-http", [this](const PlainRequest&) {
    return PlainReply{302, {{"Location", server.url("/landed")}}, ""};
  });
  // Nothing listens there: a followed redirect fails to connect.
  server.route("GET", "/to-https", [closed](const PlainRequest&) {
    return PlainReply{307, {{"Location", fmt::format("https://127.0.0.1:{}/landed", closed)}}, ""};
  });
  server.route("GET", "/landed", [](const PlainRequest&) { return PlainReply{200, {}, "landed"}; });

  Recorder sink;
  HttpRequest req;
  req.url = server.url("/to-http");
  auto refused = client()->send(req, sink);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TransportError::Network);
  EXPECT_EQ(server.requests_to("/landed"), 0u);

  req.url = server.url("/to-https");
  auto followed = client()->send(req, sink);
  ASSERT_FALSE(followed);
  EXPECT_EQ(followed.error().kind, TransportError::Connect);

  HttpClientOptions stay;
  stay.follow_redirects = false;
  req.url = server.url("/to-http");
  auto answer = client(stay)->send(req, sink);
  ASSERT_TRUE(answer) << answer.error().detail;
  EXPECT_EQ(answer->head.status, 302);
  EXPECT_EQ(header(answer->head.headers, "Location"), server.url("/landed"));
  EXPECT_EQ(server.requests_to("/landed"), 0u);
}

// A redirect whose address holds user-info, plain, encoded or behind a
// backslash, is refused before any connection: followed, it would fail to
// connect to the closed port instead.
TEST_F(SystemHttp, RedirectsWithUserInfoAreRefused) {
  const int closed = testing::free_port();
  const std::string host = fmt::format("127.0.0.1:{}", closed);
  const std::string locations[] = {
      "https://user@" + host + "/final",
      "https://" + host + "@" + host + "/final",
      "https://user:pw@" + host + "/final",
      "https://127.0.0.1%40" + host + "/final",
      "https://" + host + "\\@" + host + "/final",
      "https:\\\\" + host + "/final",
  };
  for (const auto& location : locations) {
    SCOPED_TRACE(location);
    server.route("GET", "/hop", [location](const PlainRequest&) { return PlainReply{302, {{"Location", location}}, ""}; });
    Recorder sink;
    HttpRequest req;
    req.url = server.url("/hop");
    auto refused = client()->send(req, sink);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, TransportError::Network) << refused.error().detail;
  }
}

TEST_F(SystemHttp, ProxyRoutingOfTheThreeShapes) {
  server.route("GET", "/ping", [](const PlainRequest&) { return PlainReply{200, {}, "pong"}; });
  RecordingProxy env_proxy;
  RecordingProxy core_port;
  testing::ScopedEnv env;
  for (const char* name : {"http_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "ALL_PROXY", "NO_PROXY"}) env.unset(name);
  env.set("HTTP_PROXY", fmt::format("http://127.0.0.1:{}", env_proxy.port()));
  const std::string direct = server.url("/ping");
  // What goes through a proxy names another host than the proxy's own
  // address: Wine's WinHTTP sends a proxy only the path when the two match.
  const std::string proxied = fmt::format("http://localhost:{}/ping", server.port());

  // The general client honours the environment, upper case included.
  EXPECT_EQ(http_get_nocache(*service_http_client(*factory), proxied, 10), std::nullopt);
  EXPECT_EQ(env_proxy.lines(), (std::vector<std::string>{"GET " + proxied + " HTTP/1.1"}));

  // Without a port: no proxy at all, whatever the environment says.
  EXPECT_EQ(http_get_nocache(*optional_proxy_http_client(*factory, std::nullopt), direct, 10), "pong");
  // With a port: through the core's port, not the environment's proxy,
  // though the core's port is on the loopback.
  EXPECT_EQ(http_get_nocache(*proxied_http_client(*factory, core_port.port()), proxied, 10), std::nullopt);
  EXPECT_EQ(core_port.lines(), (std::vector<std::string>{"GET " + proxied + " HTTP/1.1"}));
  EXPECT_EQ(env_proxy.lines().size(), 1u);

  // NO_PROXY exempts the host from the environment's proxy.
  env.set("NO_PROXY", "localhost, 127.0.0.1");
  EXPECT_EQ(http_get_nocache(*service_http_client(*factory), direct, 10), "pong");
  EXPECT_EQ(env_proxy.lines().size(), 1u);
}

}  // namespace
}  // namespace tovan::app
