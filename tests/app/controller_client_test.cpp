// The controller client against an in-process plain-HTTP server: what each call
// sends, and what it makes of each kind of answer.

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../support/free_port.hpp"
#include "../support/plain_http_server.hpp"
#include "../support/scoped_env.hpp"
#include "tovan/app/controller/controller_client.hpp"

namespace tovan::app {
namespace {

using namespace std::chrono_literals;
using Kind = ControllerError::Kind;

constexpr const char* kSecret = "0123456789abcdef0123456789abcdef";

using testing::PlainReply;
using testing::PlainRequest;

// Answers every request with its scripted reply, recording it first.
class FakeController {
 public:
  FakeController() {
    server_.any([this](const PlainRequest&) {
      Reply reply;
      {
        // The reply is copied under the lock but called after it, so an answer that blocks in
        // hang() does not hold mu_ and a later answer() can still replace reply_.
        std::lock_guard lock(mu_);
        reply = reply_;
      }
      return reply();
    });
  }
  // Wakes handlers still waiting in a hang() reply, so none is blocked on hang_cv_ when server_ is
  // stopped.
  ~FakeController() { release(); }

  void answer(int status, std::string body, std::string type = "application/json") {
    std::lock_guard lock(mu_);
    // Captures by value, because the reply is made again for each later request, long after the
    // arguments are gone. A Content-Type goes out only with a body.
    reply_ = [=] {
      PlainReply r{status, {}, body};
      if (!body.empty()) r.headers.emplace_back("Content-Type", type);
      return r;
    };
  }
  // Holds every answer until release().
  void hang() {
    // mu_ guards only the swap of reply_; the wait itself uses hang_mu_. released_ is not set
    // back, so once release() has run, a later hang() answers at once.
    std::lock_guard lock(mu_);
    reply_ = [this] {
      std::unique_lock lock(hang_mu_);
      // The predicate covers a release() that came before the wait began, and wakeups without
      // cause.
      hang_cv_.wait(lock, [this] { return released_; });
      return PlainReply{};
    };
  }
  void release() {
    std::lock_guard lock(hang_mu_);
    released_ = true;
    hang_cv_.notify_all();
  }
  // Needs at least one request to have arrived, since back() on an empty list is undefined.
  PlainRequest last() { return server_.requests().back(); }
  std::size_t count() { return server_.requests().size(); }
  std::string address() const { return fmt::format("127.0.0.1:{}", server_.port()); }

 private:
  using Reply = std::function<PlainReply()>;
  std::mutex mu_;
  // Serves the tests that never call answer(), where only the request sent matters.
  Reply reply_ = [] { return PlainReply{}; };
  std::mutex hang_mu_;
  std::condition_variable hang_cv_;
  bool released_ = false;
  testing::PlainHttpServer server_;  // last: stops before the rest goes
};

class Controller : public ::testing::Test {
 protected:
  // Declared before client, whose initializer needs the port of the running server; on the way out
  // the client goes first.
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
  // The delay case shows two encodings in one target: in the node name the space becomes %20 and
  // the dot %2E, while in the url value the dot and the underscore stay and only the colon and
  // slashes are escaped.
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
    // Each call drops its result, as the default reply is not meant to be read; only the recorded
    // request is judged.
    c.call(*client);
    const PlainRequest seen = core.last();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, c.target);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.header("Authorization"), std::string("Bearer ") + kSecret);
    EXPECT_FALSE(seen.has("User-Agent"));
    EXPECT_FALSE(seen.has("Expect"));
    EXPECT_EQ(seen.has("Content-Type"), !c.body.empty());
    if (c.method == "PUT") {
      // Holds for a PUT without a body too: reloading the provider must state a length of 0 rather
      // than leave the header out.
      EXPECT_EQ(seen.header("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

TEST_F(Controller, DelayAnswers) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::uint32_t> delay;
  };
  // A delay counts only when the status is a success and the number is above zero. So 35 with a
  // 503 gives nothing, and neither does 0 or -1 with a 200; a missing field or a body that is not
  // JSON also ends as no delay instead of an error.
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
  // The body is empty each time, so the status alone decides.
  for (auto [status, ok] : {std::pair{204, true}, {200, true}, {400, false}, {404, false}, {500, false}}) {
    core.answer(status, "");
    EXPECT_EQ(client->select_proxy("t-1"), ok) << status;
  }
}

TEST_F(Controller, GroupsConnectionsAndStatusesRead) {
  core.answer(200, R"({"all":["t-1","t-2"],"now":"t-1","type":"Selector"})");
  EXPECT_EQ(client->proxy_group(kMainGroup), (G{{"t-1", "t-2"}}));
  // An answer without "all" is an empty group and no error, unlike the empty body below, which
  // fails as Kind::Body.
  core.answer(200, R"({"type":"Selector"})");
  EXPECT_EQ(client->proxy_group(kMainGroup), G{});
  core.answer(200, "");
  EXPECT_EQ(client->proxy_group(kMainGroup).error().kind, Kind::Body);
  core.answer(404, R"({"message":"not found"})");
  // The whole error is compared: the status is kept, but the message from the answer's body is not
  // copied into the last field.
  EXPECT_EQ(client->proxy_group(kMainGroup).error(), (ControllerError{Kind::Status, 404, ""}));

  core.answer(200, R"({"connections":[{"id":"a","upload":1,"download":2,"chains":["t-1","TOVAN"]}]})");
  auto snap = client->connections();
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->connections->size(), 1u);
  EXPECT_EQ(snap->connections->front().download, 2u);
  // A null list must be accepted as a successful answer, not taken for a malformed one.
  core.answer(200, R"({"connections":null})");
  EXPECT_TRUE(client->connections());

  core.answer(204, "");
  EXPECT_TRUE(client->reload_provider());
  // With no body at all, version() still succeeds and gives an empty string, whereas proxy_group()
  // reports Kind::Body for a 200 with nothing in it.
  EXPECT_EQ(client->version(), "");
  core.answer(401, R"({"message":"Unauthorized"})");
  EXPECT_EQ(client->reload_provider().error().status, 401);
  EXPECT_EQ(client->refresh_rule_set("ads").error().kind, Kind::Status);
}

TEST_F(Controller, AHungCoreEndsTheCallAtItsTimeOut) {
  core.hang();
  // Replaces the default limits with short ones, as each call below has to run into its limit for
  // real. select_proxy() and proxy_delay_test() return no error kind, so their time out shows only
  // as false and as no delay.
  auto quick = new_controller_client(core.address(), kSecret, {200ms, 300ms});
  EXPECT_EQ(quick->version().error().kind, Kind::Timeout);
  EXPECT_EQ(quick->refresh_rule_set("ads").error().kind, Kind::Timeout);
  EXPECT_FALSE(quick->select_proxy("t-1"));
  EXPECT_EQ(quick->proxy_delay_test("t-1", "http://cp.example/generate_204", 100), std::nullopt);
}

// A port where a listener takes each connection and closes it unanswered.
class Closer {
 public:
  // Port 0 lets the system pick a free one. The acceptor is already listening when its constructor
  // returns, so a client may connect before the thread reaches accept().
  Closer() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    thread_ = std::thread([this] {
      asio::error_code ec;
      // Blocks until a client connects; the thread takes this one connection and then ends.
      asio::ip::tcp::socket socket = acceptor_.accept(ec);
      if (!ec) socket.close(ec);
    });
  }
  // Waits for that accept to return, so a connection must have reached the port before the Closer
  // goes out of scope, or the join would not end.
  ~Closer() { thread_.join(); }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

TEST(ControllerTransport, ClosedAndRefusedConnectionsAreTransportFailures) {
  {
    Closer closer;
    auto client = new_controller_client(fmt::format("127.0.0.1:{}", closer.port()), kSecret);
    EXPECT_EQ(client->version().error().kind, Kind::Transport);
  }
  // Nothing should be listening on this port, so the connection is refused, where the Closer
  // accepted it first.
  auto client = new_controller_client(fmt::format("127.0.0.1:{}", testing::free_port()), kSecret);
  const auto failed = client->connections();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, Kind::Transport);
  // The error text can end up in logs, so the secret must not appear in it.
  EXPECT_EQ(describe(failed.error()).find(kSecret), std::string::npos);
  EXPECT_FALSE(client->select_proxy("t-1"));
}

// Controller calls must never loop through the core's own mixed port.
TEST_F(Controller, ProxySettingsOfTheEnvironmentAreIgnored) {
  // Declared outside so that the result outlives env and the checks run after the block has ended.
  std::optional<tl::expected<std::string, ControllerError>> version;
  {
    testing::ScopedEnv env;
    // If one of these were honoured, the call would go to port 9 instead of the fake controller.
    // The no_proxy variables are unset because an entry for the loopback address would hide that.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) env.set(v, "http://127.0.0.1:9");
    env.unset("no_proxy");
    env.unset("NO_PROXY");
    core.answer(200, R"({"version":"fake"})");
    version = client->version();
  }
  ASSERT_TRUE(*version) << describe(version->error());
  EXPECT_EQ(core.count(), 1u);
}

}  // namespace
}  // namespace tovan::app
