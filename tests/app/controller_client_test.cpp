// The controller client against an in-process HTTP server: what each call
// sends, and what it makes of each kind of answer.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "../support/free_port.hpp"
#include "tovan/app/controller/controller_client.hpp"

namespace tovan::app {
namespace {

using namespace std::chrono_literals;
using Kind = ControllerError::Kind;

constexpr const char* kSecret = "0123456789abcdef0123456789abcdef";

struct Seen {
  std::string method, target, body;
  httplib::Headers headers;
};

// Answers every request with `reply`, recording it first.
class FakeController {
 public:
  using Reply = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakeController() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Reply reply;
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.target, req.body, req.headers});
        reply = reply_;
      }
      reply(req, res);
    };
    server_.Get(".*", handle);
    server_.Put(".*", handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeController() {
    release();
    server_.stop();
    thread_.join();
  }

  void answer(int status, std::string body, std::string type = "application/json") {
    std::lock_guard lock(mu_);
    reply_ = [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (!body.empty()) res.set_content(body, type.c_str());
    };
  }
  // Holds every answer until release().
  void hang() {
    std::lock_guard lock(mu_);
    reply_ = [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(hang_mu_);
      hang_cv_.wait(lock, [this] { return released_; });
      res.status = 200;
    };
  }
  void release() {
    std::lock_guard lock(hang_mu_);
    released_ = true;
    hang_cv_.notify_all();
  }
  Seen last() {
    std::lock_guard lock(mu_);
    return seen_.back();
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }
  std::string address() const { return fmt::format("127.0.0.1:{}", port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  Reply reply_ = [](const httplib::Request&, httplib::Response& res) { res.status = 200; };
  std::mutex hang_mu_;
  std::condition_variable hang_cv_;
  bool released_ = false;
};

class Controller : public ::testing::Test {
 protected:
  FakeController core;
  ControllerClientPtr client = new_controller_client(core.address(), kSecret);
};

TEST_F(Controller, EachCallSendsItsRequestWithTheSecret) {
  const std::string big_config(4096, 'x');  // past curl's 1 KiB "Expect" threshold
  struct Case {
    const char* name;
    std::function<void(ControllerClient&)> call;
    std::string method, target, body;
  };
  const std::vector<Case> cases = {
      {"version", [](auto& c) { (void)c.version(); }, "GET", "/version", ""},
      {"group", [](auto& c) { (void)c.proxy_group(kMainGroup); }, "GET", "/proxies/TOVAN", ""},
      {"select", [](auto& c) { (void)c.select_proxy("t-0123456789"); }, "PUT", "/proxies/TOVAN",
       R"({"name":"t-0123456789"})"},
      {"delay", [](auto& c) { (void)c.proxy_delay_test("香港 01.x", "http://cp.example/generate_204", 2000); },
       "GET",
       "/providers/proxies/tovan/%E9%A6%99%E6%B8%AF%2001%2Ex/healthcheck?url=http%3A%2F%2Fcp.example%2Fgenerate_204"
       "&timeout=2000",
       ""},
      {"connections", [](auto& c) { (void)c.connections(); }, "GET", "/connections", ""},
      {"reload provider", [](auto& c) { (void)c.reload_provider(); }, "PUT", "/providers/proxies/tovan", ""},
      {"replace config", [&](auto& c) { (void)c.replace_config(big_config); }, "PUT", "/configs?force=false",
       R"({"payload":")" + big_config + R"("})"},
      {"rule set", [](auto& c) { (void)c.refresh_rule_set("geo site"); }, "PUT", "/providers/rules/geo%20site", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.call(*client);
    const Seen seen = core.last();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, c.target);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(httplib::detail::get_header_value(seen.headers, "Authorization", 0, ""), std::string("Bearer ") + kSecret);
    EXPECT_FALSE(seen.headers.count("User-Agent"));
    EXPECT_FALSE(seen.headers.count("Expect"));
    EXPECT_EQ(seen.headers.count("Content-Type") != 0, !c.body.empty());
    if (c.method == "PUT") {
      EXPECT_EQ(httplib::detail::get_header_value(seen.headers, "Content-Length", 0, ""), std::to_string(c.body.size()));
    }
  }
}

TEST_F(Controller, DelayAnswers) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::uint32_t> delay;
  };
  const Case cases[] = {
      {200, R"({"delay":35})", 35},
      {200, R"({"delay":0})", std::nullopt},
      {503, R"({"delay":35})", std::nullopt},
      {200, "", std::nullopt},
      {200, R"({"message":"timeout"})", std::nullopt},
      {200, R"({"delay":-1})", std::nullopt},
      {200, "not json", std::nullopt},
  };
  for (const auto& c : cases) {
    core.answer(c.status, c.body);
    EXPECT_EQ(client->proxy_delay_test("t-1", "http://cp.example/generate_204", 5000), c.delay)
        << c.status << " " << c.body;
  }
}

TEST_F(Controller, SelectionIsAnySuccessStatus) {
  for (auto [status, ok] : {std::pair{204, true}, {200, true}, {400, false}, {404, false}, {500, false}}) {
    core.answer(status, "");
    EXPECT_EQ(client->select_proxy("t-1"), ok) << status;
  }
}

TEST_F(Controller, GroupsConnectionsAndStatusesRead) {
  core.answer(200, R"({"all":["t-1","t-2"],"now":"t-1","type":"Selector"})");
  EXPECT_EQ(client->proxy_group(kMainGroup), (G{{"t-1", "t-2"}}));
  core.answer(200, R"({"type":"Selector"})");
  EXPECT_EQ(client->proxy_group(kMainGroup), G{});
  core.answer(200, "");
  EXPECT_EQ(client->proxy_group(kMainGroup).error().kind, Kind::Body);
  core.answer(404, R"({"message":"not found"})");
  EXPECT_EQ(client->proxy_group(kMainGroup).error(), (ControllerError{Kind::Status, 404, ""}));

  core.answer(200, R"({"connections":[{"id":"a","upload":1,"download":2,"chains":["t-1","TOVAN"]}]})");
  auto snap = client->connections();
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->connections->size(), 1u);
  EXPECT_EQ(snap->connections->front().download, 2u);
  core.answer(200, R"({"connections":null})");
  EXPECT_TRUE(client->connections());

  core.answer(204, "");
  EXPECT_TRUE(client->reload_provider());
  EXPECT_EQ(client->version(), "");
  core.answer(401, R"({"message":"Unauthorized"})");
  EXPECT_EQ(client->reload_provider().error().status, 401);
  EXPECT_EQ(client->refresh_rule_set("ads").error().kind, Kind::Status);
}

TEST_F(Controller, AHungCoreEndsTheCallAtItsTimeOut) {
  core.hang();
  auto quick = new_controller_client(core.address(), kSecret, {200ms, 300ms});
  EXPECT_EQ(quick->version().error().kind, Kind::Timeout);
  EXPECT_EQ(quick->refresh_rule_set("ads").error().kind, Kind::Timeout);
  EXPECT_FALSE(quick->select_proxy("t-1"));
  EXPECT_EQ(quick->proxy_delay_test("t-1", "http://cp.example/generate_204", 100), std::nullopt);
}

// A port where a listener takes each connection and closes it unanswered.
class Closer {
 public:
  Closer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c >= 0) ::close(c);
    });
  }
  ~Closer() {
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(ControllerTransport, ClosedAndRefusedConnectionsAreTransportFailures) {
  {
    Closer closer;
    auto client = new_controller_client(fmt::format("127.0.0.1:{}", closer.port()), kSecret);
    EXPECT_EQ(client->version().error().kind, Kind::Transport);
  }
  auto client = new_controller_client(fmt::format("127.0.0.1:{}", testing::free_port()), kSecret);
  const auto failed = client->connections();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, Kind::Transport);
  EXPECT_EQ(describe(failed.error()).find(kSecret), std::string::npos);
  EXPECT_FALSE(client->select_proxy("t-1"));
}

// Controller calls must never loop through the core's own mixed port.
TEST_F(Controller, ProxySettingsOfTheEnvironmentAreIgnored) {
  const char* vars[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* v : vars) ::setenv(v, "http://127.0.0.1:9", 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  core.answer(200, R"({"version":"fake"})");
  auto version = client->version();
  for (const char* v : vars) ::unsetenv(v);
  ASSERT_TRUE(version) << describe(version.error());
  EXPECT_EQ(core.count(), 1u);
}

}  // namespace
}  // namespace tovan::app
