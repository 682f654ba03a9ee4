// The connect flow on a whole machine: the engine with its real helper and
// controller clients, tovan-helper running as a service on a fresh system
// root, the fake core it starts, the fake service and the registry stand-in.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../support/eventually.hpp"
#include "live_world.hpp"
#include "tovan/app/connect/connect.hpp"
#include "tovan/core/provider.hpp"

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

TEST(ConnectLive, OffToConnectedThenANewNodeListThenOffAgain) {
  if (!LiveWorld::can_run()) GTEST_SKIP() << LiveWorld::kSkipReason;
  LiveWorld w;
  const UserProxy users{"corp-proxy:3128", "*.corp.example", 1};
  w.set_user_proxy(users);
  auto e = w.build();
  w.sign_in(*e, kId, LiveWorld::subscription_body({"东京 01", "大阪 02"}));

  // On: the list is fetched, the helper starts the core, the system proxy
  // points at its mixed port.
  w.run(switch_connection(*e, true));
  EngineState s = state_of(w, *e);
  EXPECT_EQ(s.conn, ConnState::Connected);
  EXPECT_EQ(w.push_texts(), (std::vector<std::string>{"off|", "connecting|正在验证服务 ID",
                                                      "connecting|正在准备连接", "connected|"}));
  EXPECT_EQ(last_view_status(w), "connected");
  ASSERT_TRUE(s.controller);
  ASSERT_TRUE(s.running);
  EXPECT_EQ(s.running->mixed_port, 17890);
  EXPECT_TRUE(w.core_running());
  EXPECT_EQ(w.user_proxy(), (UserProxy{"127.0.0.1:17890", std::string(platform::kProxyBypassList), 1}));
  ASSERT_EQ(s.line_names.size(), 2u);
  EXPECT_EQ(group_of(w, s.controller), s.line_names);
  EXPECT_EQ(s.selector.current(), s.line_names.front());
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
  ASSERT_EQ(pushed.line_names.size(), 3u);
  EXPECT_EQ(group_of(w, s.controller), pushed.line_names);
  EXPECT_TRUE(contains(w.core_calls(), "PUT /providers/proxies/tovan"));
  EXPECT_EQ(pushed.conn, ConnState::Connected);
  EXPECT_EQ(pushed.generation, s.generation);
  EXPECT_EQ(pushed.running->secret, s.running->secret);
  EXPECT_EQ(pushed.selector.current(), s.line_names.front());
  EXPECT_FALSE(pushed.current_gone);

  // Off: the user's own values are back and the core has stopped.
  w.run(switch_connection(*e, false));
  s = state_of(w, *e);
  EXPECT_EQ(s.conn, ConnState::Off);
  EXPECT_FALSE(s.controller);
  EXPECT_FALSE(s.running);
  EXPECT_EQ(w.user_proxy(), users);
  EXPECT_FALSE(w.core_running());
  EXPECT_EQ(last_view_status(w), "off");
  auto old_core = pushed.controller;
  auto version = [old_core] { return old_core->version().has_value(); };
  EXPECT_FALSE(w.run(runtime::run_blocking(w.pool, std::move(version))));
}

}  // namespace
}  // namespace tovan::app
