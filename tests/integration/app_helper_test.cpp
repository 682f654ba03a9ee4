// The application's side against the real tovan-helper and the fake core on
// a fresh system root: elevated install, helper status, a core started over
// the pipe and driven through its controller, stop and uninstall.

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdlib>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include "../support/under_wine.hpp"
#include "machine.hpp"
#include "tovan/app/controller/controller_client.hpp"
#include "tovan/app/helper/helper_client.hpp"
#include "tovan/core/mihomo_config.hpp"
#include "tovan/core/provider.hpp"
#include "tovan/helper/install.hpp"
#include "tovan/platform/service_manager.hpp"

namespace tovan::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The machine's own service manager and elevation on Windows (one helper
// service per machine: these tests take their turn); the stand-ins on a
// fresh system root elsewhere.
#ifdef _WIN32
using MachineServices = platform::WindowsServiceManager;
using MachineElevation = platform::ShellElevation;
#else
using MachineServices = platform::FileServiceManager;
using MachineElevation = platform::SpawnElevation;
#endif

class AppAndHelper : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    if (!MachineServices().connect(platform::kScManagerConnect | platform::kScManagerCreateService))
      GTEST_SKIP() << "installing the helper service needs an administrator";
#else
    if (::geteuid() != 0) GTEST_SKIP() << "the helper service runs as root";
#endif
    testing::lay_out_helper(root.path, opt);
#ifndef _WIN32
    // The elevated helper finds this machine's root as the service manager's children do.
    ::setenv("TOVAN_SYSTEM_ROOT", root.path.c_str(), 1);
#endif
    machine_ready = true;
  }
  void TearDown() override {
    if (!machine_ready) return;
    (void)helper_command({"uninstall"});
#ifndef _WIN32
    ::unsetenv("TOVAN_SYSTEM_ROOT");
#endif
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto done = asio::co_spawn(io, std::move(task), asio::use_future);
    io.restart();
    io.run();
    return done.get();
  }

  // tovan-helper with `args`, raised as the application raises it; its exit code.
  int helper_command(const std::vector<std::string>& args) {
    auto child = elevation.launch(exe.string(), args);
    return child ? child->wait().value_or(-1) : -1;
  }

  // Whether the core answers through the helper's relay: Wine's TCP tables
  // name no owner, so there the core never shows as holding its mixed port
  // and its version call, which asks for that, is refused.
  static bool answers(ControllerClient& core) {
    return testing::under_wine() ? core.proxy_group(kMainGroup).has_value() : core.version().has_value();
  }

  bool machine_ready = false;  // set up, so there is a helper to uninstall
  testing::TempDir root;
  fs::path opt = root.path / "opt";
  fs::path exe = opt / fs::path(TOVAN_HELPER_EXE).filename();
#ifdef _WIN32
  MachineServices services;
#else
  MachineServices services{root.path};
#endif
  MachineElevation elevation;
  SystemHelperClient client{root.path, services, elevation, platform::process_log_sink(), testing::service_account()};
  asio::io_context io;
  runtime::ThreadBlockingPool pool{2};
  platform::SystemSleeper sleeper;
  HelperLink link{client, pool, platform::system_clock(), sleeper};
};

TEST_F(AppAndHelper, InstallStartDriveStopUninstall) {
  EXPECT_EQ(run(helper_status(link)), HelperState::NotInstalled);

  auto installed = run(install_helper_task(link, exe.string()));
  ASSERT_TRUE(installed) << text_of(installed.error());
  ASSERT_EQ(helper_command({"wait-ready", "--timeout", "10"}), 0);
  EXPECT_EQ(run(helper_status(link)), HelperState::Ready);

  const Node hk{"香港 01", "hk.example.net", 443, Vless{"uuid", std::nullopt, transport::Tcp{}, security::None{}}};
  const Node jp{"东京 02", "jp.example.net", 8443, Vless{"uuid2", std::nullopt, transport::Tcp{}, security::None{}}};
  const CoreOptions options{fmt::format("127.0.0.1:{}", testing::free_port()), "0123456789abcdef0123456789abcdef",
                            std::nullopt, static_cast<std::uint16_t>(testing::free_port()), true};
  const std::string config = build_mihomo_config(options, proxy_id(hk), {}, true, false, std::nullopt);
  auto started = run(helper_request(link, request::Start{config, build_provider_file({hk, jp})}));
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(started->ok) << started->error.value_or("");
  EXPECT_TRUE(started->running);

  auto core = new_controller_client(options.controller_addr, options.secret);
  ASSERT_TRUE(testing::eventually([&] { return answers(*core); }));
  auto group = core->proxy_group(kMainGroup);
  ASSERT_TRUE(group) << describe(group.error());
  EXPECT_EQ(group->all, (std::vector<std::string>{proxy_id(hk), proxy_id(jp)}));
  EXPECT_TRUE(core->select_proxy(proxy_id(jp)));
  EXPECT_FALSE(core->select_proxy("t-0000000000"));
  EXPECT_TRUE(core->reload_provider());
  auto [line, delay] = run(node_delay_probe(pool, core, proxy_id(jp), "http://127.0.0.1:9/generate_204", 2000));
  EXPECT_EQ(line, proxy_id(jp));
  EXPECT_EQ(delay, 50u);
  auto conns = core->connections();
  ASSERT_TRUE(conns) << describe(conns.error());
  EXPECT_TRUE(!conns->connections || conns->connections->empty());

  // The live rule re-application passes as before; a configuration that
  // opens the core to the network is refused, whoever holds the secret.
  const std::vector<CustomRule> rules{{matcher::Domain{"example.org"}, Action::Direct, true}};
  EXPECT_TRUE(core->replace_config(build_mihomo_config(options, proxy_id(jp), rules, true, true, std::nullopt)));
  auto open_config = nlohmann::json::parse(config);
  open_config["allow-lan"] = true;
  open_config["external-controller"] = "0.0.0.0:41235";
  auto refused = core->replace_config(open_config.dump());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 400);
  EXPECT_TRUE(answers(*core));

  const std::string calls = testing::slurp(helper::run_dir(root.path) / "fake-core.log");
  EXPECT_EQ(calls.find("PUT /configs"), calls.rfind("PUT /configs"));  // the safe one only
  EXPECT_NE(calls.find("PUT /configs"), std::string::npos);
  EXPECT_NE(calls.find("PUT /proxies/TOVAN"), std::string::npos);
  EXPECT_NE(calls.find("PUT /providers/proxies/tovan"), std::string::npos);
  EXPECT_EQ(calls.find(options.secret), std::string::npos);

  run(helper_stop_core(link));
  auto status = run(helper_request(link, request::Status{}));
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(status->running);
  EXPECT_FALSE(answers(*core));

  // A stopped service is started again by the application.
#ifdef _WIN32
  // An administrator's stop: the client's handles hold only the user's rights.
  MachineServices admin;
  ASSERT_TRUE(admin.connect(platform::kScManagerConnect));
  auto stop = admin.control_service(helper::kServiceName, platform::kServiceControlStop);
#else
  auto stop = services.control_service(helper::kServiceName, platform::kServiceControlStop);
#endif
  // Wine's manager answers 109 when the service's process ends before the
  // manager has read the answer to the stop: the stop went through.
  if (!stop && !(testing::under_wine() && stop.error().code == platform::kErrorBrokenPipe)) FAIL() << stop.error().text();
  ASSERT_TRUE(testing::eventually([&] { return client.query_service() == HelperServiceState::Stopped; }));
  EXPECT_EQ(run(helper_status(link)), HelperState::Stopped);
  EXPECT_TRUE(run(helper_blocking_op(link)));
  ASSERT_EQ(helper_command({"wait-ready", "--timeout", "10"}), 0);
  EXPECT_EQ(run(helper_status(link)), HelperState::Ready);

  ASSERT_EQ(helper_command({"uninstall"}), 0);
  EXPECT_EQ(run(helper_status(link)), HelperState::NotInstalled);
}

}  // namespace
}  // namespace tovan::app
