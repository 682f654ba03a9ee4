// tovan-helper as the system's service (Wine's service manager on Windows,
// the stand-in on a fresh system root on Linux): install, the pipe, a core
// started and stopped, stop controls, reinstall, a bad owner, the commands.

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <thread>

#include "../support/eventually.hpp"
#include "../support/under_wine.hpp"
#include "machine.hpp"
#include "tovan/core/helper_pipe.hpp"
#include "tovan/core/mihomo_config.hpp"
#include "tovan/core/provider.hpp"
#include "tovan/helper/controller_http.hpp"
#include "tovan/helper/install.hpp"
#include "tovan/helper/service.hpp"
#include "tovan/platform/registry.hpp"
#include "tovan/platform/sid.hpp"

#ifndef _WIN32
extern char** environ;
#endif

namespace tovan {
namespace {

using platform::ServiceState;
namespace fs = std::filesystem;
using testing::eventually;

// What the core's controller with a mixed port answers through the helper's
// relay to a call with the secret: Wine's TCP tables name no owner, so under
// Wine the core never shows as holding its mixed port.
const int kVersionAnswer = testing::under_wine() ? 503 : 200;

struct Outcome {
  int code;
  std::string err;
};


#ifdef _WIN32
// A command line of `args`, each in quotes (none of the tests' holds one).
std::wstring command_line(const std::vector<std::string>& args) {
  std::wstring line;
  for (const auto& a : args) line += (line.empty() ? L"\"" : L" \"") + fs::path(a).wstring() + L"\"";
  return line;
}

// Runs `args` with its standard error in `err_file`; its exit code.
int run_program(const std::vector<std::string>& args, const fs::path& err_file) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE err = ::CreateFileW(err_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             &inherit, CREATE_ALWAYS, 0, nullptr);
  HANDLE null = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = null;
  si.hStdOutput = null;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  std::wstring line = command_line(args);
  const bool started = err != INVALID_HANDLE_VALUE && null != INVALID_HANDLE_VALUE &&
                       ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                        nullptr, &si, &pi);
  if (err != INVALID_HANDLE_VALUE) ::CloseHandle(err);
  if (null != INVALID_HANDLE_VALUE) ::CloseHandle(null);
  if (!started) return -1;
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hProcess);
  ::CloseHandle(pi.hThread);
  return static_cast<int>(code);
}
#endif

// A fresh machine: tovan-helper installed in a folder with the fake core and
// the six shipped rule sets; on Linux a system root of its own, on Windows
// the system's service manager and registry (one helper service per
// machine: these tests take their turn).
class HelperMachine : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    if (!platform::WindowsServiceManager().connect(platform::kScManagerConnect | platform::kScManagerCreateService))
      GTEST_SKIP() << "installing the helper service needs an administrator";
    ASSERT_TRUE(scm.connect(platform::kScManagerConnect));
#else
    if (::geteuid() != 0) GTEST_SKIP() << "the helper service runs as root";
#endif
    testing::lay_out_helper(root.path, opt);
    machine_ready = true;
  }
  void TearDown() override {
    if (machine_ready) (void)helper("uninstall");
  }

  template <class... A>
  Outcome helper(A... args) {
    std::vector<std::string> argv{exe.string(), args...};
    auto err_file = root.path / "stderr.txt";
#ifdef _WIN32
    // A file of each run's own: the console host Wine starts for a child
    // may keep the last one open a while after the child ended.
    err_file = root.path / ("stderr-" + std::to_string(++runs) + ".txt");
    const int code = run_program(argv, err_file);
    std::string err = testing::slurp(err_file);
    std::erase(err, '\r');  // text mode's line ends
    return {code, err};
#else
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env{"TOVAN_SYSTEM_ROOT=" + root.path.string()};
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("TOVAN_", 0) != 0) env.emplace_back(*e);
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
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
#endif
  }

  tl::expected<platform::PipeStream, platform::OsError> open_helper_pipe() {
#ifdef _WIN32
    return platform::open_pipe({}, helper::kPipeName, testing::service_account());
#else
    return platform::open_pipe(root.path, helper::kPipeName);
#endif
  }

  // One request on its own connection, as the application sends it.
  tl::expected<Response, std::string> ask(const Request& request) {
    for (int i = 0; i < 400; ++i) {
      auto conn = open_helper_pipe();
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

  void stop_service() {
    auto stopped = scm.control_service(helper::kServiceName, platform::kServiceControlStop);
    // Wine's manager answers 109 when the service's process ends before
    // the manager has read the answer to the stop: the stop went through.
    if (!stopped && testing::under_wine() && stopped.error().code == platform::kErrorBrokenPipe) return;
    ASSERT_TRUE(stopped) << stopped.error().text();
  }

  // Whether the service's process ended after its stop, with code 0.
  bool service_process_ended_well() {
#ifdef _WIN32
    // The manager keeps no exit code of a service's process: its stop is
    // the service's last word.
    return eventually([&] { return state() == ServiceState::Stopped; });
#else
    return eventually([&] { return scm.process_exit_code(helper::kServiceName).has_value(); }) &&
           scm.process_exit_code(helper::kServiceName) == 0;
#endif
  }

  bool machine_ready = false;  // set up, so there is a helper to uninstall
  testing::TempDir root;
  int runs = 0;
  fs::path opt = root.path / "opt";
  fs::path exe = opt / fs::path(TOVAN_HELPER_EXE).filename();
#ifdef _WIN32
  platform::WindowsServiceManager scm;
  platform::WinRegistry registry;
#else
  platform::FileServiceManager scm{root.path};
  platform::FileRegistry registry{root.path};
#endif
};

TEST_F(HelperMachine, InstallServeStopAndUninstall) {
  const std::string owner = platform::current_user_sid();
  auto installed = helper("install", "--owner-sid", owner);
  ASSERT_EQ(installed.code, 0) << installed.err;
  EXPECT_EQ(installed.err, "");
  EXPECT_EQ(helper("wait-ready", "--timeout", "10").code, 0);
#ifndef _WIN32
  // The Windows manager here has no query of a service's configuration.
  EXPECT_EQ(scm.query_config(helper::kServiceName)->binary_path, exe.string() + " service");
#endif
  // Wine's manager answers with a descriptor of its own, not the one set.
  if (!testing::under_wine()) {
    EXPECT_NE(scm.query_security(helper::kServiceName)->find("(A;;RPLCLO;;;" + owner + ")"), std::string::npos);
  }

  auto ping = ask(request::Ping{});
  ASSERT_TRUE(ping) << ping.error();
  EXPECT_TRUE(ping->ok);
  EXPECT_EQ(ping->proto, 1u);
  EXPECT_EQ(ping->core_sha256, *helper::sha256_file_hex(opt / std::string(helper::kCoreFileName)));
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
#ifdef _WIN32
  // The core's pipe has a new random name at each start.
  const std::string core_channel = nlohmann::json::parse(testing::slurp(run / "config.yaml"), nullptr, false)
                                       .value("external-controller-pipe", "");
  EXPECT_TRUE(core_channel.starts_with(R"(\\.\pipe\tovan-core-)")) << core_channel;
#else
  const fs::path core_channel = run / "controller" / "core.sock";
#endif
  EXPECT_EQ(testing::slurp(run / "config.yaml"), *helper::core_side_config(config, core_channel));

  auto status = ask(request::Status{});
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->running);

  // The core answers its controller with the secret only.
  ASSERT_TRUE(eventually([&] { return testing::version_status(port, options.secret) == kVersionAnswer; }));
  EXPECT_EQ(testing::version_status(port, ""), 401);
  EXPECT_EQ(testing::version_status(port, "wrong"), 401);
  EXPECT_EQ(testing::slurp(run / "fake-core.log").find(options.secret), std::string::npos);

  // A second client waits while one holds the pipe.
  {
    auto holder = open_helper_pipe();
    ASSERT_TRUE(holder);
    auto second = open_helper_pipe();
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
  stop_service();
  EXPECT_TRUE(service_process_ended_well());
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
  stop_service();
  EXPECT_TRUE(service_process_ended_well());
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
  auto ready = helper("wait-ready");
  ASSERT_EQ(ready.code, 0) << ready.err;
  stop_service();
  ASSERT_TRUE(eventually([&] { return state() == ServiceState::Stopped; }));
  ASSERT_TRUE(registry.set_value(platform::Hive::LocalMachine, helper::kHelperKey, helper::kOwnerSidValue,
                                 {platform::kRegSz, std::string("S\0-\0""1\0-\0x\0\0\0", 12)}));
  ASSERT_TRUE(scm.start_service(helper::kServiceName));
  if (testing::under_wine()) {
    EXPECT_FALSE(ask(request::Ping{}));
    EXPECT_TRUE(eventually([&] { return state() == ServiceState::Stopped; }));
    GTEST_SKIP() << "Wine's manager sets a service's exit code back to 0 once its process has ended";
  }
  EXPECT_TRUE(service_process_ended_well());
  auto st = scm.query_status(helper::kServiceName);
  EXPECT_EQ(st->state, ServiceState::Stopped);
  EXPECT_EQ(st->win32_exit_code, 1u);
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
      // The system's own text for its code 2 (Wine words it its own way).
      {{"grant-start"}, 1, "tovan-helper: registry: " + platform::OsError{2}.text() + "\n"},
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
