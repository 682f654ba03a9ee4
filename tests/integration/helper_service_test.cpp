#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "../support/eventually.hpp"
#include "machine.hpp"
#include "tovan/core/helper_pipe.hpp"
#include "tovan/core/mihomo_config.hpp"
#include "tovan/core/provider.hpp"
#include "tovan/helper/controller_http.hpp"
#include "tovan/helper/install.hpp"
#include "tovan/helper/service.hpp"
#include "tovan/platform/registry.hpp"
#include "tovan/platform/sid.hpp"

extern char** environ;

namespace tovan {
namespace {

using platform::ServiceState;
namespace fs = std::filesystem;
using testing::eventually;

struct Outcome {
  int code;
  std::string err;
};


// A fresh machine: the system root, and tovan-helper installed in a folder
// with the fake core and the six shipped rule sets.
class HelperMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper service runs as root";
    testing::lay_out_helper(root.path, opt);
  }
  void TearDown() override {
    if (::geteuid() == 0) (void)helper("uninstall");
  }

  template <class... A>
  Outcome helper(A... args) {
    std::vector<std::string> argv{(opt / "tovan-helper").string(), args...};
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env{"TOVAN_SYSTEM_ROOT=" + root.path.string()};
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("TOVAN_", 0) != 0) env.emplace_back(*e);
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    auto err_file = root.path / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return {-1, "spawn failed"};
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testing::slurp(err_file)};
  }

  // One request on its own connection, as the application sends it.
  tl::expected<Response, std::string> ask(const Request& request) {
    for (int i = 0; i < 400; ++i) {
      auto conn = platform::open_pipe(root.path, helper::kPipeName);
      if (!conn) {
        auto code = conn.error().code;
        if (code != platform::kErrorFileNotFound && code != platform::kErrorPipeBusy)
          return tl::unexpected(conn.error().text());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (!conn->write_all(helper_request_line(request))) return tl::unexpected(std::string("write"));
      std::string line;
      char c;
      while (true) {
        auto n = conn->read_some(&c, 1);
        if (!n || *n == 0) break;
        line += c;
        if (c == '\n') break;
      }
      auto reply = helper_response_from_json(line);
      if (!reply) return tl::unexpected("unreadable reply: " + line);
      return *reply;
    }
    return tl::unexpected(std::string("pipe never there"));
  }

  ServiceState state() {
    auto st = scm.query_status(helper::kServiceName);
    return st ? st->state : ServiceState::Stopped;
  }

  testing::TempDir root;
  fs::path opt = root.path / "opt";
  platform::FileServiceManager scm{root.path};
  platform::FileRegistry registry{root.path};
};

TEST_F(HelperMachine, InstallServeStopAndUninstall) {
  const std::string owner = platform::current_user_sid();
  auto installed = helper("install", "--owner-sid", owner);
  ASSERT_EQ(installed.code, 0) << installed.err;
  EXPECT_EQ(installed.err, "");
  EXPECT_EQ(helper("wait-ready", "--timeout", "10").code, 0);
  EXPECT_EQ(scm.query_config(helper::kServiceName)->binary_path, (opt / "tovan-helper").string() + " service");
  EXPECT_NE(scm.query_security(helper::kServiceName)->find("(A;;RPLCLO;;;" + owner + ")"), std::string::npos);

  auto ping = ask(request::Ping{});
  ASSERT_TRUE(ping) << ping.error();
  EXPECT_TRUE(ping->ok);
  EXPECT_EQ(ping->proto, 1u);
  EXPECT_EQ(ping->core_sha256, *helper::sha256_file_hex(opt / "tovan-core"));
  EXPECT_FALSE(ping->running);

  const int port = testing::free_port();
  CoreOptions options{fmt::format("127.0.0.1:{}", port), "0123456789abcdef0123456789abcdef",
                      static_cast<std::uint16_t>(testing::free_port()),
                      static_cast<std::uint16_t>(testing::free_port()), true};
  Node node{"香港 01", "hk.example.net", 443, Vless{"uuid", std::nullopt, transport::Tcp{}, security::None{}}};
  const std::string config = build_mihomo_config(options, proxy_id(node), {}, true, false, std::nullopt);
  auto started = ask(request::Start{config, build_provider_file({node})});
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(started->ok) << started->error.value_or("");
  EXPECT_TRUE(started->running);
  const fs::path run = helper::run_dir(root.path);
  EXPECT_EQ(testing::slurp(run / "config.yaml"), *helper::core_side_config(config, run / "controller" / "core.sock"));

  auto status = ask(request::Status{});
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->running);

  // The core answers its controller with the secret only.
  ASSERT_TRUE(eventually([&] { return testing::version_status(port, options.secret) == 200; }));
  EXPECT_EQ(testing::version_status(port, ""), 401);
  EXPECT_EQ(testing::version_status(port, "wrong"), 401);
  EXPECT_EQ(testing::slurp(run / "fake-core.log").find(options.secret), std::string::npos);

  // A second client waits while one holds the pipe.
  {
    auto holder = platform::open_pipe(root.path, helper::kPipeName);
    ASSERT_TRUE(holder);
    auto second = platform::open_pipe(root.path, helper::kPipeName);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, platform::kErrorPipeBusy);
  }

  Node other{"东京 02", "jp.example.net", 8443, Vless{"uuid2", std::nullopt, transport::Tcp{}, security::None{}}};
  auto rewritten = ask(request::WriteProvider{build_provider_file({node, other})});
  ASSERT_TRUE(rewritten);
  EXPECT_TRUE(rewritten->ok);
  EXPECT_FALSE(rewritten->running);
  EXPECT_EQ(testing::slurp(run / "nodes.yaml"), build_provider_file({node, other}));

  auto stopped = ask(request::Stop{});
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->ok);
  EXPECT_FALSE(stopped->running);
  EXPECT_EQ(testing::version_status(port, options.secret), 0);

  // A stop control ends the service, which reports code 0 and exits with 0.
  ASSERT_TRUE(scm.control_service(helper::kServiceName, platform::kServiceControlStop));
  ASSERT_TRUE(eventually([&] { return scm.process_exit_code(helper::kServiceName).has_value(); }));
  EXPECT_EQ(scm.process_exit_code(helper::kServiceName), 0);
  EXPECT_EQ(state(), ServiceState::Stopped);
  EXPECT_EQ(scm.query_status(helper::kServiceName)->win32_exit_code, 0u);

  auto removed = helper("uninstall");
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(scm.query_status(helper::kServiceName).error().code, platform::kErrorServiceDoesNotExist);
  EXPECT_FALSE(registry.open_key(platform::Hive::LocalMachine, "SOFTWARE\\Tovan", platform::kKeyRead));
  EXPECT_FALSE(fs::exists(helper::program_data_dir(root.path)));
}

TEST_F(HelperMachine, StopControlWhileACoreRunsEndsBoth) {
  ASSERT_EQ(helper("install", "--owner-sid", platform::current_user_sid()).code, 0);
  const int port = testing::free_port();
  auto started = ask(request::Start{testing::core_config(port), testing::kNodes});
  ASSERT_TRUE(started && started->ok);
  ASSERT_TRUE(testing::wait_for_controller(port));
  ASSERT_TRUE(scm.control_service(helper::kServiceName, platform::kServiceControlStop));
  ASSERT_TRUE(eventually([&] { return scm.process_exit_code(helper::kServiceName).has_value(); }));
  EXPECT_EQ(scm.process_exit_code(helper::kServiceName), 0);
  EXPECT_EQ(testing::version_status(port), 0);
}

TEST_F(HelperMachine, ReinstallOverARunningServiceRestartsIt) {
  ASSERT_EQ(helper("install", "--owner-sid", platform::current_user_sid()).code, 0);
  ASSERT_EQ(helper("wait-ready").code, 0);
  auto first = scm.query_status(helper::kServiceName)->process_id;
  auto again = helper("install", "--owner-sid", platform::current_user_sid());
  ASSERT_EQ(again.code, 0) << again.err;
  ASSERT_EQ(helper("wait-ready").code, 0);
  EXPECT_NE(scm.query_status(helper::kServiceName)->process_id, first);
  auto ping = ask(request::Ping{});
  ASSERT_TRUE(ping);
  EXPECT_TRUE(ping->ok);
}

TEST_F(HelperMachine, ServiceWithoutAValidOwnerStopsWithCodeOne) {
  ASSERT_EQ(helper("install", "--owner-sid", platform::current_user_sid()).code, 0);
  ASSERT_EQ(helper("wait-ready").code, 0);
  ASSERT_TRUE(scm.control_service(helper::kServiceName, platform::kServiceControlStop));
  ASSERT_TRUE(eventually([&] { return state() == ServiceState::Stopped; }));
  ASSERT_TRUE(registry.set_value(platform::Hive::LocalMachine, helper::kHelperKey, helper::kOwnerSidValue,
                                 {platform::kRegSz, std::string("S\0-\0""1\0-\0x\0\0\0", 12)}));
  ASSERT_TRUE(scm.start_service(helper::kServiceName));
  ASSERT_TRUE(eventually([&] { return scm.process_exit_code(helper::kServiceName).has_value(); }));
  auto st = scm.query_status(helper::kServiceName);
  EXPECT_EQ(st->state, ServiceState::Stopped);
  EXPECT_EQ(st->win32_exit_code, 1u);
  EXPECT_EQ(scm.process_exit_code(helper::kServiceName), 0);
}

TEST_F(HelperMachine, CommandLinesOfTheProgram) {
  const std::string long_usage = "tovan-helper: " + std::string(helper::kLongUsage) + "\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{}, 1, long_usage},
      {{"Install"}, 1, long_usage},
      {{"install", "--owner"}, 1, "tovan-helper: " + std::string(helper::kShortUsage) + "\n"},
      {{"install", "--owner-sid", "S-1-5-a"}, 1, "tovan-helper: invalid owner SID\n"},
      {{"grant-start"}, 1, "tovan-helper: registry: The system cannot find the file specified. (os error 2)\n"},
      {{"wait-ready", "--timeout", "0"}, 1, "tovan-helper: IO error in winapi call\n"},
      {{"service"}, 1, "tovan-helper: IO error in winapi call\n"},
      {{"uninstall"}, 0, ""},
  };
  for (const auto& c : cases) {
    Outcome r{-1, ""};
    switch (c.args.size()) {
      case 0: r = helper(); break;
      case 1: r = helper(c.args[0]); break;
      case 2: r = helper(c.args[0], c.args[1]); break;
      default: r = helper(c.args[0], c.args[1], c.args[2]); break;
    }
    EXPECT_EQ(r.code, c.code) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace tovan
