// tovan-helper.exe as a Windows service under the system's service manager:
// installed for the user running the test, asked over its pipe to start the
// test core, whose controller answers through the helper's relay over the
// core's named pipe, then stopped and removed; and a helper killed while
// its core runs takes the core with it.

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../helper/config_cases.hpp"
#include "../support/eventually.hpp"
#include "../support/temp_dir.hpp"
#include "../support/under_wine.hpp"
#include "tovan/core/helper_pipe.hpp"
#include "tovan/core/mihomo_config.hpp"
#include "tovan/core/provider.hpp"
#include "tovan/helper/install.hpp"
#include "tovan/helper/launch.hpp"
#include "tovan/helper/service.hpp"
#include "tovan/platform/pipe.hpp"
#include "tovan/platform/process.hpp"
#include "tovan/platform/service_manager.hpp"
#include "tovan/platform/sid.hpp"
#include "tovan/platform/system_root.hpp"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using asio::ip::tcp;
using platform::ServiceState;

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// One call to the controller the application knows: the status, 0 when
// nothing answers, and the body.
std::pair<int, std::string> call(std::uint16_t port, const std::string& path, const std::string& secret) {
  asio::io_context io;
  tcp::socket s(io);
  asio::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), port}, ec);
  if (ec) return {0, ""};
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + secret +
                              "\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(request), ec);
  std::string answer;
  char buf[4096];
  while (true) {
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    answer.append(buf, n);
    if (ec) break;
  }
  if (answer.size() < 12 || !answer.starts_with("HTTP/1.")) return {0, answer};
  const auto body = answer.find("\r\n\r\n");
  return {std::stoi(answer.substr(9, 3)), body == std::string::npos ? "" : answer.substr(body + 4)};
}

class HelperService : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(opt);
    fs::copy_file(TOVAN_HELPER_EXE, opt / "tovan-helper.exe");
    fs::copy_file(TOVAN_FAKE_CORE, opt / std::string(helper::kCoreFileName));
  }
  void TearDown() override { (void)helper({"uninstall"}); }

  int helper(std::vector<std::string> args) {
    args.insert(args.begin(), (opt / "tovan-helper.exe").string());
    auto child = platform::spawn_process(args[0], args);
    if (!child) return -1;
    return child->wait().value_or(-1);
  }

  // One request on its own connection, as the application sends it.
  tl::expected<Response, std::string> ask(const Request& request) {
    const std::string server = testing::service_account();
    for (int i = 0; i < 500; ++i) {
      auto conn = platform::open_pipe({}, helper::kPipeName, server);
      if (!conn) {
        const auto code = conn.error().code;
        if (code != platform::kErrorFileNotFound && code != platform::kErrorPipeBusy)
          return tl::unexpected(conn.error().text());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (!conn->write_all(helper_request_line(request))) return tl::unexpected(std::string("write"));
      std::string line;
      char buf[4096];
      while (!line.ends_with("\n")) {
        auto n = conn->read_some(buf, sizeof buf);
        if (!n || *n == 0) break;
        line.append(buf, *n);
      }
      auto reply = helper_response_from_json(line);
      if (!reply) return tl::unexpected("unreadable reply: " + line);
      return *reply;
    }
    return tl::unexpected(std::string("the pipe was never there"));
  }

  // Asks the helper to start the test core with its controller on `port`.
  tl::expected<Response, std::string> start_core(std::uint16_t port, const Node& node) {
    CoreOptions options{"127.0.0.1:" + std::to_string(port), kSecret, free_port(), free_port(), true};
    return ask(request::Start{build_mihomo_config(options, proxy_id(node), {}, true, false, std::nullopt),
                              build_provider_file({node})});
  }

  static constexpr const char* kSecret = "0123456789abcdef0123456789abcdef";
  testing::TempDir dir;
  fs::path opt = dir.path / "opt";
  platform::WindowsServiceManager scm;
};

TEST_F(HelperService, InstallStartTheCoreThroughTheRelayStopAndUninstall) {
  const std::string owner = platform::current_user_sid();
  ASSERT_EQ(helper({"install", "--owner-sid", owner}), 0);
  ASSERT_EQ(helper({"wait-ready", "--timeout", "20"}), 0);
  ASSERT_TRUE(scm.connect(platform::kScManagerConnect));
  auto status = scm.query_status(helper::kServiceName);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, ServiceState::Running);

  auto ping = ask(request::Ping{});
  ASSERT_TRUE(ping) << ping.error();
  EXPECT_TRUE(ping->ok);
  EXPECT_EQ(ping->core_sha256, *helper::sha256_file_hex(opt / std::string(helper::kCoreFileName)));
  EXPECT_FALSE(ping->running);

  const std::uint16_t port = free_port();
  const std::string secret = kSecret;
  Node node{"香港 01", "hk.example.net", 443, Vless{"uuid", std::nullopt, transport::Tcp{}, security::None{}}};
  auto started = start_core(port, node);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(started->ok) << started->error.value_or("");
  EXPECT_TRUE(started->running);
  auto running = ask(request::Status{});
  ASSERT_TRUE(running) << running.error();
  EXPECT_TRUE(running->running);

  // The core's own controller is a pipe; the application's address is the
  // relay, which passes calls with the secret only.
  std::pair<int, std::string> group;
  ASSERT_TRUE(testing::eventually([&] { return (group = call(port, "/proxies/TOVAN", secret)).first == 200; }))
      << group.first << " " << group.second;
  EXPECT_EQ(nlohmann::json::parse(group.second)["now"], proxy_id(node));
  EXPECT_EQ(call(port, "/proxies/TOVAN", "wrong").first, 401);
  const int version = call(port, "/version", secret).first;
  if (testing::under_wine())
    // Wine's TCP tables name no owner, so the core never shows as holding
    // its mixed port.
    EXPECT_EQ(version, 503);
  else
    EXPECT_EQ(version, 200);

  auto stopped = ask(request::Stop{});
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_TRUE(stopped->ok);
  EXPECT_FALSE(stopped->running);
  EXPECT_EQ(call(port, "/proxies/TOVAN", secret).first, 0);

  ASSERT_EQ(helper({"uninstall"}), 0);
  EXPECT_EQ(scm.query_status(helper::kServiceName).error().code, platform::kErrorServiceDoesNotExist);
}

// The service's own pipe answers every unsafe configuration of the shared
// table with the check's message, and starts no core.
TEST_F(HelperService, UnsafeConfigurationsAreRefusedThroughThePipe) {
  ASSERT_EQ(helper({"install", "--owner-sid", platform::current_user_sid()}), 0);
  ASSERT_EQ(helper({"wait-ready", "--timeout", "20"}), 0);
  const Node node{"a", "a.example.net", 443, Vless{"uuid", std::nullopt, transport::Tcp{}, security::None{}}};
  CoreOptions options{"127.0.0.1:" + std::to_string(free_port()), kSecret, free_port(), free_port(), true};
  const auto base = nlohmann::json::parse(build_mihomo_config(options, proxy_id(node), {}, true, false, std::nullopt));
  const std::string provider = build_provider_file({node});
  const auto refused = testing::refused_configs(base);
  ASSERT_GT(refused.size(), 40u);
  for (const auto& c : refused) {
    auto reply = ask(request::Start{c.config, provider});
    ASSERT_TRUE(reply) << c.what << ": " << reply.error();
    EXPECT_FALSE(reply->ok) << c.what;
    EXPECT_EQ(reply->error, c.error) << c.what;
    EXPECT_FALSE(reply->running) << c.what;
  }
}

// The core is in the helper's job: a helper that ends without stopping it,
// as in a crash, takes the core with it.
TEST_F(HelperService, AKilledHelperTakesItsCoreWithIt) {
  ASSERT_EQ(helper({"install", "--owner-sid", platform::current_user_sid()}), 0);
  ASSERT_EQ(helper({"wait-ready", "--timeout", "20"}), 0);
  const std::uint16_t port = free_port();
  auto started = start_core(port, Node{"a", "a.example.net", 443, Vless{"uuid", std::nullopt, transport::Tcp{}, security::None{}}});
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(started->ok) << started->error.value_or("");
  auto core = helper::core_record_from_text(
      testing::slurp(helper::run_dir(platform::system_root()) / std::string(helper::kCoreRecordName)));
  ASSERT_TRUE(core);
  ASSERT_TRUE(platform::process_identity(core->pid));

  ASSERT_TRUE(scm.connect(platform::kScManagerConnect));
  auto status = scm.query_status(helper::kServiceName);
  ASSERT_TRUE(status);
  HANDLE service = ::OpenProcess(PROCESS_TERMINATE, FALSE, status->process_id);
  ASSERT_NE(service, nullptr) << ::GetLastError();
  ASSERT_TRUE(::TerminateProcess(service, 9));
  ::CloseHandle(service);
  EXPECT_TRUE(testing::eventually([&] { return !platform::process_identity(core->pid); }));
  EXPECT_TRUE(testing::eventually([&] { return call(port, "/version", kSecret).first == 0; }));
}

}  // namespace
}  // namespace tovan
