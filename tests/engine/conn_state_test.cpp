#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/engine_world.hpp"
#include "tovan/app/engine/conn_state.hpp"

namespace tovan::app {
namespace {

using testing::EngineWorld;

struct TrayCase {
  ConnState conn;
  bool wanted_on;
  const char* tooltip;
  const char* toggle;
};

TEST(ConnState, EachStateGivesItsTrayTexts) {
  const TrayCase cases[] = {
      {ConnState::LockedExpired, true, "澜栈 · 有效期已结束", "toggle 连接 disabled"},
      {ConnState::LockedTraffic, true, "澜栈 · 用量已用完", "toggle 连接 disabled"},
      {ConnState::LockedTraffic, false, "澜栈 · 用量已用完", "toggle 连接 disabled"},
      {ConnState::Off, false, "澜栈 · 未连接", "toggle 连接 enabled"},
      {ConnState::Connecting, true, "澜栈 · 连接中", "toggle 断开 enabled"},
      {ConnState::Connected, true, "澜栈 · 已连接", "toggle 断开 enabled"},
      {ConnState::Connected, false, "澜栈 · 已连接", "toggle 连接 enabled"},  // a stop in progress
      {ConnState::Retrying, true, "澜栈 · 连接中", "toggle 断开 enabled"},
  };
  for (const auto& c : cases) {
    EngineWorld w;
    auto e = w.build();
    w.rt.run(e->state.with([&](EngineState& s) { s.connection.wanted_on = c.wanted_on; }));
    w.rt.run(set_conn_state(*e, c.conn));
    const auto name = std::string(conn_state_name(c.conn));
    if (c.conn == ConnState::Off) {
      EXPECT_TRUE(w.tray().empty()) << "off is the initial state: no change";
      w.rt.run(refresh_tray(*e));
    } else {
      EXPECT_EQ(w.log.lines(), std::vector<std::string>{"INFO " + name});
      EXPECT_EQ(w.views, 1) << name;
    }
    EXPECT_EQ(w.tray(), (std::vector<std::string>{std::string("tooltip ") + c.tooltip, c.toggle})) << name;
  }
}

TEST(ConnState, SameValueTwiceChangesNothingButLockedToLockedIsAChange) {
  EngineWorld w;
  auto e = w.build();
  w.rt.run(set_conn_state(*e, ConnState::Connected));
  w.rt.run(set_conn_state(*e, ConnState::Connected));
  EXPECT_EQ(w.views, 1);
  w.rt.run(set_conn_state(*e, ConnState::LockedExpired));
  w.rt.run(set_conn_state(*e, ConnState::LockedTraffic));
  EXPECT_EQ(w.views, 3);
  EXPECT_EQ(w.log.lines(),
            (std::vector<std::string>{"INFO connected", "INFO locked_expired", "INFO locked_traffic"}));
  EXPECT_EQ(w.tray().size(), 6u);
}

TEST(ConnState, ConcurrentChangesLogAndPushInLockOrder) {
  EngineWorld w;
  auto e = w.build();
  auto held = e->state.mutex().try_lock();
  w.rt.spawn(set_conn_state(*e, ConnState::Connecting));
  w.rt.spawn(set_conn_state(*e, ConnState::Connected));
  w.rt.run_until_idle();
  EXPECT_TRUE(w.log.lines().empty());
  held.reset();
  w.rt.run_until_idle();
  EXPECT_EQ(w.log.lines(), (std::vector<std::string>{"INFO connecting", "INFO connected"}));
  EXPECT_EQ(w.views, 2);
  EXPECT_EQ(w.state(*e).connection.state, ConnState::Connected);
}

TEST(HelperState, ChangeLogsTwoLinesAndPushesAView) {
  EngineWorld w;
  auto e = w.build();
  w.rt.run(set_helper_state(*e, HelperState::Ready));
  EXPECT_EQ(w.views, 0);
  EXPECT_TRUE(w.log.lines().empty());
  w.rt.run(set_helper_state(*e, HelperState::NotInstalled));
  EXPECT_EQ(w.views, 1);
  EXPECT_EQ(w.log.lines(), (std::vector<std::string>{"INFO helper_state", "INFO helper -> not_installed"}));
  EXPECT_EQ(w.state(*e).helper, HelperState::NotInstalled);
  EXPECT_TRUE(w.tray().empty());
}

TEST(UpdateState, EveryCallPushesAView) {
  EngineWorld w;
  auto e = w.build();
  w.rt.run(set_update_state(*e, UpdatePhase::Downloading, 40));
  w.rt.run(set_update_state(*e, UpdatePhase::Downloading, 40));
  EXPECT_EQ(w.views, 2);
  const auto s = w.state(*e);
  EXPECT_EQ(s.update.phase, UpdatePhase::Downloading);
  EXPECT_EQ(s.update.percent, 40);
}

TEST(Consent, NeededUntilTheRulesAreAccepted) {
  EngineWorld w;
  auto e = w.build();
  EXPECT_TRUE(w.rt.run(needs_consent(*e))) << "first start";
  w.rt.run(e->state.with([](EngineState& s) { s.settings.accepted_rules_version = 3; }));
  EXPECT_FALSE(w.rt.run(needs_consent(*e)));
}

}  // namespace
}  // namespace tovan::app
