// The system's HTTP client over TLS: WinHTTP trusts what the system's store
// trusts (the run's set-up adds the tests' authority) and refuses every other
// certificate before a request leaves. No TLS server builds for Windows here,
// so TLS ends in a host process (tls_front.py) in front of the in-process
// plain server.

#include <gtest/gtest.h>

#include <asio.hpp>
#include <fstream>

#include <fmt/format.h>

#include "../../support/plain_http_server.hpp"
#include "../../support/recording_proxy.hpp"
#include "../../support/scoped_env.hpp"
#include "tovan/app/http/http_client.hpp"

namespace tovan::app {
namespace {

using namespace std::chrono_literals;

using testing::PlainHttpServer;
using testing::PlainReply;
using testing::PlainRequest;

// TLS with one of the front's certificates ("trusted", "wrong-name",
// "expired", "unknown-authority") to a plain port, while this lives.
class TlsFront {
 public:
  // Gets the front's control port from the file front.port, then asks it over loopback for a TLS
  // listener with one text line: "expired 8080" means the expired certificate in front of plain
  // port 8080. The front answers with one line holding the listener's port. The asio calls block
  // and throw on failure, so a constructed object has had its answer.
  TlsFront(const std::string& certificate, std::uint16_t plain_port) : control_(io_) {
    std::ifstream port_file(TOVAN_TLS_FRONT_DIR "/front.port");
    int control_port = 0;
    if (!(port_file >> control_port)) {
      throw std::runtime_error("no TLS front: run this program through ctest, whose fixture starts it");
    }
    // The file's number is read as an int and narrowed here, so front.port has to hold a valid
    // port number.
    control_.connect({asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(control_port)});
    asio::write(control_, asio::buffer(fmt::format("{} {}\n", certificate, plain_port)));
    asio::streambuf answer;
    // Waits for the whole line, since a port read from half of it would be a wrong but plausible
    // number.
    asio::read_until(control_, answer, '\n');
    std::istream(&answer) >> port_;
  }
  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const { return fmt::format("https://localhost:{}{}", port_, path); }

 private:
  // Declared before control_, which is built from it and has to be destroyed first.
  asio::io_context io_;
  // Stays open after the constructor. No farewell is sent to the front, so closing this socket is
  // the only sign it gets that the object is gone.
  asio::ip::tcp::socket control_;
  std::uint16_t port_ = 0;
};

// Accepts every chunk, so this sink puts no limit of its own on a body.
struct Body final : HttpBodySink {
  std::string text;
  bool on_chunk(std::string_view chunk) override {
    text.append(chunk);
    return true;
  }
};

// The sink is local and its text goes with it: callers learn the head or the failure, not the
// body. Without a timeout argument req.timeout is left empty.
tl::expected<HttpResult, HttpFailure> get(HttpClient& client, const std::string& url,
                                          std::optional<std::chrono::milliseconds> timeout = {}) {
  Body sink;
  HttpRequest req;
  req.url = url;
  req.timeout = timeout;
  return client.send(req, sink);
}

class SystemTls : public ::testing::Test {
 protected:
  PlainHttpServer server;
  std::unique_ptr<HttpClientFactory> factory = make_system_http_factory();
  // Uses server.port() in its initializer, so it has to stay below server. Members are built in
  // order and destroyed in reverse, which also ends the front before the server behind it.
  TlsFront front{"trusted", server.port()};

  void SetUp() override {
    server.route("GET", "/ping", [](const PlainRequest&) { return PlainReply{200, {}, "pong"}; });
  }
};

// Each case gets its own front, but all of them lead to the one plain server, so its list of
// requests shows whether a refused client sent anything.
TEST_F(SystemTls, OnlyATrustedCertificateForTheHostIsAccepted) {
  struct Case {
    const char* certificate;
    bool accepted;
  };
  const Case cases[] = {
      {"trusted", true},
      {"unknown-authority", false},
      {"wrong-name", false},
      {"expired", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.certificate);
    TlsFront other(c.certificate, server.port());
    // Taken anew for each case because the server's list grows over the loop. After the "trusted"
    // case it is one higher, and the refused cases have to leave it there.
    const std::size_t before = server.requests().size();
    auto got = get(*service_http_client(*factory), other.url("/ping"));
    if (c.accepted) {
      ASSERT_TRUE(got) << got.error().detail;
      EXPECT_EQ(got->head.status, 200);
      // An assertion rather than an expectation, because back() on an empty list is undefined.
      ASSERT_EQ(server.requests().size(), before + 1);
      EXPECT_EQ(server.requests().back().header("User-Agent"), kServiceUserAgent);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, TransportError::Connect) << got.error().detail;
    EXPECT_FALSE(got.error().after_head);
    // The log says it was TLS. (Wine's WinHTTP tells no more than that the
    // handshake failed; Windows names the certificate's fault.)
    EXPECT_NE(got.error().detail.find(": TLS: "), std::string::npos) << got.error().detail;
    // Refused in the handshake: no request left.
    EXPECT_EQ(server.requests().size(), before);
  }
}

TEST_F(SystemTls, CapsCutAnswersAndTimeOuts) {
  // The head and the first 50,000 of 200,000 bytes get through before the cut, so the failure
  // below has to be Network with after_head set, not a short success.
  PlainReply cut{200, {}, std::string(200'000, 'c')};
  cut.cut_after = 50'000;
  PlainReply slow{200, {}, "late"};
  // Far longer than the 300 ms the client is given below, so only the client's own timeout can end
  // that request early.
  slow.delay = 20s;
  server.route("GET", "/exact", [](const PlainRequest&) { return PlainReply{200, {}, std::string(16'384, 'a')}; });
  server.route("GET", "/over", [](const PlainRequest&) { return PlainReply{200, {}, std::string(16'385, 'a')}; });
  server.route("GET", "/cut", [cut](const PlainRequest&) { return cut; });
  server.route("GET", "/slow", [slow](const PlainRequest&) { return slow; });
  auto client = service_http_client(*factory);

  // The cap is inclusive: 16,384 bytes pass and 16,385 give nullopt, not a shortened body.
  // value_or turns a failed fetch into size 0, which fails the check without reading an empty
  // optional.
  EXPECT_EQ(http_get_nocache(*client, front.url("/exact"), 16'384).value_or("").size(), 16'384u);
  EXPECT_EQ(http_get_nocache(*client, front.url("/over"), 16'384), std::nullopt);

  auto cut_short = get(*client, front.url("/cut"));
  ASSERT_FALSE(cut_short);
  EXPECT_EQ(cut_short.error().kind, TransportError::Network);
  EXPECT_TRUE(cut_short.error().after_head);

  auto late = get(*client, front.url("/slow"), 300ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, TransportError::Timeout);
}

// Both redirects name the same /landed page, once through the TLS front and once at the plain
// server's own address. Only the scheme and port differ, so a refusal can't come from the page
// itself.
TEST_F(SystemTls, RedirectsAreFollowedOnlyToHttps) {
  server.route("GET", "/to-https", [this](const PlainRequest&) {
    return PlainReply{302, {{"Location", front.url("/landed")}}, ""};
  });
  server.route("GET", "/to-http", [this](const PlainRequest&) {
    return PlainReply{302, {{"Location", server.url("/landed")}}, ""};
  });
  server.route("GET", "/landed", [](const PlainRequest&) { return PlainReply{200, {}, "landed"}; });
  auto client = service_http_client(*factory);
  EXPECT_EQ(http_get_nocache(*client, front.url("/to-https"), 100), "landed");
  EXPECT_EQ(http_get_nocache(*client, front.url("/to-http"), 100), std::nullopt);
  // The count proves the second redirect was dropped before a request was made, and not fetched
  // and then thrown away.
  EXPECT_EQ(server.requests_to("/landed"), 1u);
}

TEST_F(SystemTls, ProxiesAreAskedForATunnel) {
  testing::RecordingProxy env_proxy;
  testing::RecordingProxy core_port;
  testing::ScopedEnv env;
  // Both spellings of all the names are cleared first, or a proxy or an exception set on the
  // machine that runs the test could decide the result.
  for (const char* name : {"https_proxy", "all_proxy", "no_proxy", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"}) {
    env.unset(name);
  }
  env.set("HTTPS_PROXY", fmt::format("http://127.0.0.1:{}", env_proxy.port()));
  // For https a proxy is told only host and port. The path /ping must not show up in its lines.
  const std::string tunnel = fmt::format("CONNECT localhost:{} HTTP/1.1", front.port());

  // No tunnel comes about, so the fetch fails. The proof that the proxy was used is the line it
  // recorded.
  EXPECT_EQ(http_get_nocache(*service_http_client(*factory), front.url("/ping"), 10), std::nullopt);
  EXPECT_EQ(env_proxy.lines(), std::vector<std::string>{tunnel});
  // Without a port: straight to the server, whatever the environment says.
  EXPECT_EQ(http_get_nocache(*optional_proxy_http_client(*factory, std::nullopt), front.url("/ping"), 10), "pong");
  // With a port: through the core's port only.
  EXPECT_EQ(http_get_nocache(*proxied_http_client(*factory, core_port.port()), front.url("/ping"), 10), std::nullopt);
  EXPECT_EQ(core_port.lines(), std::vector<std::string>{tunnel});
  // Still the one line from the first fetch: HTTPS_PROXY stayed set, and neither later client went
  // by it.
  EXPECT_EQ(env_proxy.lines().size(), 1u);
}

}  // namespace
}  // namespace tovan::app
