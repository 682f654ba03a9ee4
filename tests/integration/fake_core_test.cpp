/*
 * Runs the fake core as a child process for each test and checks what it answers on its HTTP
 * controller and its mixed port. SetUp writes the node file and the configuration, spawns the core
 * and waits for the controller, since the calls do not retry. Tests then steer the running process
 * through its run folder: a rewritten nodes.yaml counts once the provider is reloaded, and
 * fake-core.json scripts delays, failures, connections, a hang or an exit.
 */
#include <thread>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <httplib.h>

#include "core_fixture.hpp"
#include "tovan/core/mihomo_config.hpp"
#include "tovan/core/provider.hpp"
#include "tovan/platform/process.hpp"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

Node line(const char* name, const char* server) {
  return Node{name, server, 443, Vless{"uuid", std::nullopt, transport::Tcp{}, security::None{}}};
}

// The fake core started as the helper starts it, on a configuration made
// by the configuration builder.
class FakeCore : public ::testing::Test {
 protected:
  void SetUp() override {
    options.controller_addr = fmt::format("127.0.0.1:{}", port);
    options.secret = "00112233445566778899aabbccddeeff";
    options.mixed_port = static_cast<std::uint16_t>(testing::free_port());
    nodes = {line("a", "a.example.net"), line("b", "b.example.net")};
    // Both files have to be on disk before the spawn, whose arguments point the core at them.
    // Preferring the second line, b, tells a kept preference from a plain default to the first.
    testing::spit(run / "nodes.yaml", build_provider_file(nodes));
    testing::spit(run / "config.yaml",
                        build_mihomo_config(options, proxy_id(nodes[1]), {}, false, false, std::nullopt));
    auto child = platform::spawn_process(TOVAN_FAKE_CORE, {"tovan-core", "-d", run.string(), "-f", (run / "config.yaml").string()});
    ASSERT_TRUE(child);
    core = std::move(*child);
    ASSERT_TRUE(testing::wait_for_controller(port, options.secret));
  }
  void TearDown() override {
    (void)core.terminate();
    (void)core.wait();
  }

  // An empty secret stands for the right one, so a request without a token needs a client of its
  // own. Methods other than GET go out as PUT, and a GET drops body. The result holds no response
  // when the connection fails or a read takes over 3 seconds.
  httplib::Result call(const std::string& method, const std::string& path, const std::string& body = "",
                       const std::string& secret = "") {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(3, 0);
    httplib::Headers h{{"Authorization", "Bearer " + (secret.empty() ? options.secret : secret)}};
    if (method == "GET") return cli.Get(path, h);
    return cli.Put(path, h, body, "application/json");
  }
  void script(const json& j) { testing::spit(run / "fake-core.json", j.dump()); }

  // run takes its path from root, so root comes first; core, declared last, is destroyed before
  // the folder.
  testing::TempDir root;
  fs::path run = root.path;
  int port = testing::free_port();
  CoreOptions options;
  std::vector<Node> nodes;
  platform::ChildProcess core;
};

TEST_F(FakeCore, EveryCallNeedsTheSecretWhichIsNeverLogged) {
  // Even the made-up path /nothing gets 401: the secret is checked before the path.
  for (const char* path : {"/version", "/proxies/TOVAN", "/connections", "/nothing"}) {
    httplib::Client cli("127.0.0.1", port);
    EXPECT_EQ(cli.Get(path)->status, 401) << path;
    EXPECT_EQ(call("GET", path, "", "wrong")->status, 401) << path;
  }
  EXPECT_EQ(call("GET", "/version")->status, 200);
  EXPECT_EQ(testing::slurp(run / "fake-core.log").find(options.secret), std::string::npos);
}

TEST_F(FakeCore, GroupSelectionAndProviderReload) {
  auto group = json::parse(call("GET", "/proxies/TOVAN")->body);
  EXPECT_EQ(group["all"], json({proxy_id(nodes[0]), proxy_id(nodes[1])}));
  EXPECT_EQ(group["now"], proxy_id(nodes[1]));  // the preferred line
  EXPECT_EQ(call("PUT", "/proxies/TOVAN", json{{"name", proxy_id(nodes[0])}}.dump())->status, 204);
  EXPECT_EQ(json::parse(call("GET", "/proxies/TOVAN")->body)["now"], proxy_id(nodes[0]));
  EXPECT_EQ(call("PUT", "/proxies/TOVAN", R"({"name":"t-none"})")->status, 400);

  nodes.push_back(line("c", "c.example.net"));
  testing::spit(run / "nodes.yaml", build_provider_file(nodes));
  // Rewriting the file alone changes nothing: the group keeps 2 lines until the provider PUT, then
  // has 3.
  EXPECT_EQ(json::parse(call("GET", "/proxies/TOVAN")->body)["all"].size(), 2u);
  EXPECT_EQ(call("PUT", "/providers/proxies/tovan")->status, 204);
  EXPECT_EQ(json::parse(call("GET", "/proxies/TOVAN")->body)["all"].size(), 3u);
}

TEST_F(FakeCore, ScriptedHealthChecks) {
  const std::string a = proxy_id(nodes[0]), b = proxy_id(nodes[1]);
  auto check = [&](const std::string& name, const char* timeout) {
    return call("GET", "/providers/proxies/tovan/" + name + "/healthcheck?url=http%3A%2F%2Fx%2Fgenerate_204&timeout=" + timeout);
  };
  auto r = check(a, "2000");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body), json({{"delay", 50}}));
  // Takes effect without a restart. With a at 35, the same line passes a time-out of 2000 and
  // fails one of 20.
  script({{"lines", {{a, {{"delay", 35}}}, {b, {{"fail", true}}}}}});
  EXPECT_EQ(json::parse(check(a, "2000")->body), json({{"delay", 35}}));
  EXPECT_EQ(check(b, "2000")->status, 503);
  EXPECT_EQ(check(a, "20")->status, 504);  // slower than the time-out
  EXPECT_EQ(check("t-unknown", "2000")->status, 404);
  EXPECT_EQ(call("GET", "/providers/proxies/tovan/" + a + "/healthcheck")->status, 400);
}

TEST_F(FakeCore, ConnectionsConfigurationAndRuleSets) {
  // nlohmann makes a braced list an object only if each element is a pair led by a string, so
  // metadata becomes an object and chains an array of two strings.
  json conns = json::array({{{"id", "c1"}, {"upload", 10}, {"download", 20}, {"chains", {"t-x", "TOVAN"}}, {"metadata", {{"type", "HTTP"}}}}});
  script({{"connections", conns}});
  EXPECT_EQ(json::parse(call("GET", "/connections")->body)["connections"], conns);
  auto next = build_mihomo_config(options, std::nullopt, {}, true, true, std::nullopt);
  EXPECT_EQ(call("PUT", "/configs?force=false", json{{"payload", next}}.dump())->status, 204);
  // The request body itself is valid JSON; the 400 is for the text inside payload.
  EXPECT_EQ(call("PUT", "/configs?force=false", R"({"payload":"not json"})")->status, 400);
  EXPECT_EQ(call("PUT", "/providers/rules/geosite-cn")->status, 204);
  EXPECT_EQ(call("PUT", "/providers/rules/unknown")->status, 404);
}

TEST_F(FakeCore, HangsAndDiesOnCue) {
  script({{"hang", true}});
  httplib::Client cli("127.0.0.1", port);
  // 300000 microseconds, so the hang costs 0.3 seconds where call() would wait 3.
  cli.set_read_timeout(0, 300000);
  EXPECT_FALSE(cli.Get("/version", {{"Authorization", "Bearer " + options.secret}}));
  script({{"hang", false}});
  EXPECT_EQ(call("GET", "/version")->status, 200);
  script({{"die", true}});
  // No request follows the script, so the core notices die by itself. TearDown still runs on the
  // ended process and ignores the results.
  EXPECT_EQ(*core.wait(), 3);
}

TEST_F(FakeCore, MixedPortTunnelsToLoopbackOnly) {
  using asio::ip::tcp;
  asio::io_context io;
  // A loopback echo server to reach through the tunnel.
  tcp::acceptor echo(io, {asio::ip::address_v4::loopback(), 0});
  // Serves a single connection and a single read, then ends. Errors go to ec, because an exception
  // leaving the thread would end the program.
  std::thread server([&echo] {
    asio::error_code ec;
    tcp::socket c = echo.accept(ec);
    char buf[64];
    const std::size_t n = c.read_some(asio::buffer(buf), ec);
    if (n > 0) asio::write(c, asio::buffer(buf, n), ec);
  });
  auto tunnel = [&](const std::string& target) {
    tcp::socket s(io);
    const tcp::endpoint proxy(asio::ip::address_v4::loopback(), options.mixed_port);
    asio::error_code ec;
    // The mixed port may open later than the controller, so this tries for about 2 seconds (100
    // times 20 ms), each time on a freshly closed socket that connect opens again.
    for (int i = 0; i < 100; ++i) {
      s.close(ec);
      s.connect(proxy, ec);
      if (!ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string out;
    asio::write(s, asio::buffer("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"), ec);
    char buf[256];
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    out.assign(buf, n);
    if (out.rfind("HTTP/1.1 200", 0) == 0) {
      asio::write(s, asio::buffer("ping", 4), ec);
      n = s.read_some(asio::buffer(buf), ec);
      if (n > 0) out += "|" + std::string(buf, n);
    }
    return out;
  };
  EXPECT_EQ(tunnel(fmt::format("127.0.0.1:{}", echo.local_endpoint().port())),
            "HTTP/1.1 200 Connection established\r\n\r\n|ping");
  EXPECT_EQ(tunnel("example.com:443").rfind("HTTP/1.1 403", 0), 0u);
  // A std::thread must be joined before it is destroyed, or the program terminates.
  server.join();
}

}  // namespace
}  // namespace tovan
