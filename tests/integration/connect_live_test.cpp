// The connect flow on a whole machine: the engine with its real helper and
// controller clients, tovan-helper running as a service (on a fresh system
// root; on Windows in the system's service manager), the fake core it
// starts, the fake service and the registry (on Linux its stand-in).

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <fcntl.h>
#endif

#include <charconv>
#include <chrono>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../support/eventually.hpp"
#include "../support/under_wine.hpp"
#include "live_world.hpp"
#include "mixed_port_lock.hpp"
#include "tovan/app/connect/connect.hpp"
#include "tovan/app/engine/retry.hpp"
#include "tovan/app/engine/rules_live.hpp"
#include "tovan/app/engine/supervisor.hpp"
#include "tovan/core/provider.hpp"
#include "tovan/helper/launch.hpp"
#include "tovan/helper/service.hpp"
#include "tovan/platform/process.hpp"

namespace tovan::app {
namespace {

using testing::LiveWorld;
using testing::UserProxy;

const std::string kId = "0123456789abcdef";

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

EngineState state_of(LiveWorld& w, Engine& e) {
  return w.run(e.state.with([](EngineState& s) { return EngineState(s); }));
}

std::vector<std::string> group_of(LiveWorld& w, const ControllerClientPtr& core) {
  auto ask = [core] { return core->proxy_group(kMainGroup); };
  auto group = w.run(runtime::run_blocking(w.pool, std::move(ask)));
  return group ? group->all : std::vector<std::string>{};
}

// The kind of the last "view" event's status.
std::string last_view_status(LiveWorld& w) {
  std::string kind;
  for (const auto& c : w.app.calls()) {
    if (c.what == "emit" && c.a == "view") kind = nlohmann::json::parse(c.b)["status"]["kind"]["kind"];
  }
  return kind;
}

// The IDs of the processes that run now.
std::vector<std::uint32_t> running_pids() {
  std::vector<std::uint32_t> pids;
#ifdef _WIN32
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return pids;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snap, &entry); more; more = ::Process32NextW(snap, &entry))
    pids.push_back(entry.th32ProcessID);
  ::CloseHandle(snap);
#else
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::uint32_t pid = 0;
    const std::string name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec == std::errc()) pids.push_back(pid);
  }
#endif
  return pids;
}

// The cores of this machine's helper that run: processes of its core file.
std::vector<std::uint32_t> cores_of(LiveWorld& w) {
  const auto core_exe = w.helper_exe().parent_path() / std::string(helper::kCoreFileName);
  std::vector<std::uint32_t> found;
  for (const std::uint32_t pid : running_pids()) {
    auto who = platform::process_identity(pid);
    std::error_code ec;
    if (who && std::filesystem::equivalent(who->exe, core_exe, ec)) found.push_back(pid);
  }
  return found;
}

TEST(ConnectLive, KilledHelperLeavesOneCoreOnTheMixedPortAndNoneOnceOff) {
  using namespace std::chrono_literals;
  if (!LiveWorld::can_run()) GTEST_SKIP() << LiveWorld::kSkipReason;
  if (testing::under_wine()) GTEST_SKIP() << LiveWorld::kNoCoreUpUnderWine;
  LiveWorld w;
  auto e = w.build();
  LiveWorld::use_program_supervision(*e);
  w.sign_in(*e, kId, LiveWorld::subscription_body({"东京 01", "大阪 02"}));
  w.run(switch_connection(*e, true));
  ASSERT_EQ(state_of(w, *e).connection.state, ConnState::Connected);
  const auto first = cores_of(w);
  ASSERT_EQ(first.size(), 1u);

  ASSERT_TRUE(w.services.connect(platform::kScManagerConnect));
  auto helper = w.services.query_status(helper::kServiceName);
  ASSERT_TRUE(helper && helper->process_id != 0);
  auto helper_process = platform::process_identity(helper->process_id);
  ASSERT_TRUE(helper_process);
  ASSERT_EQ(platform::end_process_if(*helper_process, 5s), true);
  // Its core goes with it, at once.
  EXPECT_TRUE(testing::eventually([&] { return cores_of(w).empty(); }, 5s));

  // The application notices, starts the service again and connects. A pass
  // can wait out a start request's time-out on a loaded machine, so the
  // budget is time, not a count of passes.
  bool again = false;
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  while (!again && std::chrono::steady_clock::now() < give_up) {
    w.run(supervise(*e));
    w.run(ensure_helper_and_connect(*e));
    again = state_of(w, *e).connection.state == ConnState::Connected && w.core_running();
    if (!again) std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(again);
  const auto now = cores_of(w);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now.front(), first.front());
  EXPECT_TRUE(*platform::process_listens_on(now.front(), kMixedPort));
  EXPECT_EQ(w.user_proxy().server, "127.0.0.1:17890");

  w.run(switch_connection(*e, false));
  EXPECT_TRUE(testing::eventually([&] { return cores_of(w).empty(); }, 5s));
}

// Another program on the mixed port: the core cannot take it, so it never
// counts as up, and the system proxy is never pointed at the other program.
TEST(ConnectLive, CoreWithoutTheMixedPortNeverReadsAsConnected) {
  if (!LiveWorld::can_run()) GTEST_SKIP() << LiveWorld::kSkipReason;
  // The port is this test's before it plays the other program on it.
  testing::MixedPortLock turn;
  asio::io_context io;
  asio::ip::tcp::acceptor squatter(io);
  std::error_code ec;
  squatter.open(asio::ip::tcp::v4(), ec);
#ifndef _WIN32
  // Not inherited by the helper service started below.
  ::fcntl(squatter.native_handle(), F_SETFD, FD_CLOEXEC);
  squatter.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
#endif
  squatter.bind({asio::ip::address_v4::loopback(), kMixedPort}, ec);
  ASSERT_FALSE(ec) << ec.message();
  squatter.listen(4, ec);
  ASSERT_FALSE(ec) << ec.message();

  LiveWorld w;
  const UserProxy users{"corp-proxy:3128", "*.corp.example", 1};
  w.set_user_proxy(users);
  auto e = w.build();
  w.sign_in(*e, kId, LiveWorld::subscription_body({"东京 01"}));
  w.run(switch_connection(*e, true));
  squatter.close();

  const EngineState s = state_of(w, *e);
  EXPECT_EQ(s.connection.state, ConnState::Retrying);
  EXPECT_FALSE(s.connection.controller);
  EXPECT_EQ(w.user_proxy(), users);
  EXPECT_FALSE(w.core_running());
  for (const auto& push : w.push_texts()) EXPECT_NE(push, "connected|");
  EXPECT_TRUE(contains(w.log.lines(), "ERROR core start: core did not come up"));
}

TEST(ConnectLive, OffToConnectedThenANewNodeListThenOffAgain) {
  if (!LiveWorld::can_run()) GTEST_SKIP() << LiveWorld::kSkipReason;
  if (testing::under_wine()) GTEST_SKIP() << LiveWorld::kNoCoreUpUnderWine;
  LiveWorld w;
  const UserProxy users{"corp-proxy:3128", "*.corp.example", 1};
  w.set_user_proxy(users);
  auto e = w.build();
  w.sign_in(*e, kId, LiveWorld::subscription_body({"东京 01", "大阪 02"}));

  // On: the list is fetched, the helper starts the core, the system proxy
  // points at its mixed port.
  w.run(switch_connection(*e, true));
  EngineState s = state_of(w, *e);
  EXPECT_EQ(s.connection.state, ConnState::Connected);
  EXPECT_EQ(w.push_texts(), (std::vector<std::string>{"off|", "connecting|正在验证服务 ID",
                                                      "connecting|正在准备连接", "connected|"}));
  EXPECT_EQ(last_view_status(w), "connected");
  ASSERT_TRUE(s.connection.controller);
  ASSERT_TRUE(s.connection.running);
  EXPECT_EQ(s.connection.running->mixed_port, 17890);
  EXPECT_TRUE(w.core_running());
  EXPECT_EQ(w.user_proxy(), (UserProxy{"127.0.0.1:17890", std::string(platform::kProxyBypassList), 1}));
  ASSERT_EQ(s.lines.names.size(), 2u);
  EXPECT_EQ(group_of(w, s.connection.controller), s.lines.names);
  EXPECT_EQ(s.lines.selector.current(), s.lines.names.front());
  const auto calls = w.core_calls();
  EXPECT_TRUE(contains(calls, "GET /version"));
  EXPECT_TRUE(contains(calls, "GET /proxies/TOVAN"));
  const auto log = w.log.lines();
  EXPECT_TRUE(contains(log, "INFO fetch_ok 2"));
  EXPECT_TRUE(contains(log, "INFO connected"));
  EXPECT_TRUE(testing::eventually([&] { return w.step_calls() == std::vector<std::string>{"optimise_pass 0"}; }));
  EXPECT_EQ(w.service.requests_to("/sub/" + kId), 1u);

  // A new list reaches the running core without a restart.
  w.serve_subscription(kId, LiveWorld::subscription_body({"东京 01", "首尔 03", "新加坡 04"}));
  EXPECT_EQ(w.run(check_and_apply_subscription(*e)), SubscriptionOutcome::GoOn);
  const EngineState pushed = state_of(w, *e);
  ASSERT_EQ(pushed.lines.names.size(), 3u);
  EXPECT_EQ(group_of(w, s.connection.controller), pushed.lines.names);
  EXPECT_TRUE(contains(w.core_calls(), "PUT /providers/proxies/tovan"));
  EXPECT_EQ(pushed.connection.state, ConnState::Connected);
  EXPECT_EQ(pushed.connection.generation, s.connection.generation);
  EXPECT_EQ(pushed.connection.running->secret, s.connection.running->secret);
  EXPECT_EQ(pushed.lines.selector.current(), s.lines.names.front());
  EXPECT_FALSE(pushed.lines.current_gone);

  // The user's rules reach the running core through the helper's check.
  w.run(e->state.with([](EngineState& st) {
    st.settings.custom_rules.push_back({matcher::Domain{"example.org"}, Action::Direct, true});
  }));
  w.run(apply_rules_live(*e));
  EXPECT_FALSE(state_of(w, *e).connection.notice);
  EXPECT_TRUE(contains(w.core_calls(), "PUT /configs"));
  EXPECT_EQ(state_of(w, *e).connection.state, ConnState::Connected);

  // Off: the user's own values are back and the core has stopped.
  w.run(switch_connection(*e, false));
  s = state_of(w, *e);
  EXPECT_EQ(s.connection.state, ConnState::Off);
  EXPECT_FALSE(s.connection.controller);
  EXPECT_FALSE(s.connection.running);
  EXPECT_EQ(w.user_proxy(), users);
  EXPECT_FALSE(w.core_running());
  EXPECT_EQ(last_view_status(w), "off");
  auto old_core = pushed.connection.controller;
  auto version = [old_core] { return old_core->version().has_value(); };
  EXPECT_FALSE(w.run(runtime::run_blocking(w.pool, std::move(version))));
}

}  // namespace
}  // namespace tovan::app
