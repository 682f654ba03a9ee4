// Commands arriving while the engine's own tasks run (a connect, a finalist
// round, supervisor passes), in virtual time: every command answers, those
// that take the operation lock are served in the order they came, the
// others never wait for it, and the state comes out whole.

#include <algorithm>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../support/fake_view_feeds.hpp"
#include "supervision_world.hpp"
#include "tovan/app/commands/bodies.hpp"
#include "tovan/app/engine/finder.hpp"
#include "tovan/app/engine/rules_live.hpp"
#include "tovan/app/store/saved.hpp"

namespace tovan::app {
namespace {

using namespace std::chrono_literals;

const std::string kSecondId = "fedcba9876543210";

// A connected-engine world with the program's command bodies in a
// dispatcher, the real connect flow behind them, and a second service ID
// whose subscription has lines of its own.
struct BusyEngine : SupervisionWorld {
  testing::FakeViewFeeds feeds;
  CommandDispatcher d{w.rt.io.get_executor(), w.app, standard_command_bodies(w.log)};

  // The world's view, building snapshots with the test's feeds.
  struct FeedsProgressView : ProgressView {
    explicit FeedsProgressView(BusyEngine& f) : ProgressView(f), feeds(f.feeds) {}
    asio::awaitable<View> build_view(Engine& en) override { return app::build_view(en, feeds); }
    const ViewFeeds& feeds;
  };
  std::vector<std::string> answered;  // command names in the order they answered; failures with their text

  BusyEngine() {
    d.set_engine(e);
    e->steps.view = std::make_shared<FeedsProgressView>(*this);
    e->steps.rules = std::make_shared<LiveRules>();
    e->steps.updates = std::make_shared<testing::TestUpdateSteps>();
    e->steps.content = std::make_shared<testing::TestContentSteps>();
    w.http.on(subscription_url(kSecondId),
              testing::FakeHttpReply::ok("vless://u@t0.example:443#m0\nvless://u@t1.example:443#m1\n"));
  }

  void send(const std::string& name, std::string args = "{}") {
    d.call(name, std::move(args), [this, name](CommandReply r) {
      answered.push_back(r ? name : name + " ! " + r.error());
    });
  }
  std::vector<std::string> lines() { return state().lines.names; }
  // The second ID's two lines, none of `before`.
  ::testing::AssertionResult only_second_lines(const std::vector<std::string>& before) {
    const auto now = lines();
    std::string text;
    for (const auto& l : now) text += l + " ";
    if (now.size() != 2) return ::testing::AssertionFailure() << "lines: " << text;
    for (const auto& l : now) {
      if (std::find(before.begin(), before.end(), l) != before.end())
        return ::testing::AssertionFailure() << "an old line stayed: " << l;
    }
    return ::testing::AssertionSuccess();
  }
  Saved stored_list() {
    auto loaded = load_saved_list(w.credentials);
    return loaded ? *loaded : Saved{};
  }
};

TEST(CommandsWhileTasksRun, ConnectHoldsTheOperationLockAndCommandsFollowInOrder) {
  BusyEngine f;
  f.edit([](EngineState& s) { s.saved.ids = {kServiceId, kSecondId}; });
  f.core().fail_next("version", 10);  // the new core answers after 3 s

  f.send("set_on", R"({"on":true})");
  f.w.rt.run_until_idle();
  ASSERT_EQ(f.state().connection.state, ConnState::Connecting);
  const auto first_lines = f.lines();
  ASSERT_EQ(first_lines.size(), 3u);
  ASSERT_TRUE(f.e->op_lock.is_locked());

  f.send("switch_sub", R"({"index":1})");
  f.send("get_view");
  f.send("copy_sub_id");
  f.send("set_on", R"({"on":false})");
  f.send("set_on", R"({"on":true})");
  f.w.rt.run_until_idle();
  // Only the commands that never take the operation lock are through.
  EXPECT_EQ(f.answered, (std::vector<std::string>{"get_view", "copy_sub_id"}));

  f.w.rt.advance(30s);
  EXPECT_EQ(f.answered,
            (std::vector<std::string>{"get_view", "copy_sub_id", "set_on", "switch_sub", "set_on", "set_on"}));
  EXPECT_FALSE(f.e->op_lock.is_locked());
  EXPECT_FALSE(f.e->state.mutex().is_locked());
  const EngineState s = f.state();
  EXPECT_EQ(s.connection.state, ConnState::Connected);
  EXPECT_EQ(s.saved.active, 1u);
  EXPECT_TRUE(s.connection.wanted_on);
  EXPECT_TRUE(f.only_second_lines(first_lines));
  EXPECT_TRUE(f.w.system_proxy.pointing_at_core());
  EXPECT_EQ(f.stored_list().active, 1u);
  f.check_invariants();
}

TEST(CommandsWhileTasksRun, ImportAndRemoveDuringAFinalistRoundAndSupervisorPasses) {
  BusyEngine f;
  f.connect();
  ASSERT_EQ(f.state().connection.state, ConnState::Connected);
  const auto first_lines = f.lines();

  // The round sleeps between its probes; commands land in those gaps.
  asio::co_spawn(f.w.rt.io, finalist_round(*f.e, false), asio::detached);
  f.w.rt.advance(1s);
  f.send("import_sub", fmt::format(R"({{"input":"{}","activate":true}})", kSecondId));
  asio::co_spawn(f.w.rt.io, supervise(*f.e), asio::detached);
  f.send("remove_sub", R"({"index":0})");
  f.send("get_view");
  f.run_for(60s);

  // get_view waits only for the state lock; the two others keep their order.
  ASSERT_EQ(f.answered.size(), 3u);
  auto at = [&](const char* name) { return std::find(f.answered.begin(), f.answered.end(), name); };
  ASSERT_NE(at("get_view"), f.answered.end());
  ASSERT_NE(at("remove_sub"), f.answered.end());
  EXPECT_LT(at("import_sub"), at("remove_sub"));
  const EngineState s = f.state();
  EXPECT_EQ(s.saved.ids, (std::vector<std::string>{kSecondId}));
  EXPECT_EQ(s.saved.active, 0u);
  EXPECT_EQ(f.stored_list().ids, s.saved.ids);
  EXPECT_EQ(f.stored_list().active, 0u);
  EXPECT_EQ(s.connection.state, ConnState::Connected);
  // The round of the old list left nothing of its lines behind.
  EXPECT_TRUE(f.only_second_lines(first_lines));
  ASSERT_TRUE(s.lines.selector.current());
  EXPECT_NE(std::find(s.lines.names.begin(), s.lines.names.end(), *s.lines.selector.current()), s.lines.names.end());
  EXPECT_FALSE(s.finder.progress);
  EXPECT_FALSE(f.e->op_lock.is_locked());
  f.check_invariants();
}

// A rule command while the core starts finds no core to reload; the connect
// reloads it once the core is up, with what the command saved.
TEST(CommandsWhileTasksRun, RuleChangesDuringAConnectReachTheCore) {
  struct Case {
    const char* name;
    const char* args;
    bool changes;
  };
  const Case cases[] = {
      {"add_rule", R"({"input":"new.example","action":"reject"})", true},
      {"update_rule", R"({"index":0,"input":"other.example","action":"proxy"})", true},
      {"move_rule", R"({"from":0,"to":1})", true},
      {"toggle_rule", R"({"index":0,"on":false})", true},
      {"remove_rule", R"({"index":1})", true},
      {"set_smart", R"({"on":false})", true},
      {"set_block_ads", R"({"on":true})", true},
      {"toggle_rule", R"({"index":0,"on":true})", false},
      {"set_smart", R"({"on":true})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    BusyEngine f;
    f.edit([](EngineState& s) {
      s.settings.custom_rules.push_back(CustomRule{matcher::Ip{"10.0.0.0/8"}, Action::Proxy, true});
    });
    f.core().fail_next("version", 2);
    f.send("set_on", R"({"on":true})");
    f.w.rt.run_until_idle();
    ASSERT_EQ(f.state().connection.state, ConnState::Connecting);
    f.send(c.name, c.args);
    f.w.rt.run_until_idle();
    ASSERT_EQ(f.answered, std::vector<std::string>{c.name});
    f.w.rt.advance(30s);
    ASSERT_EQ(f.state().connection.state, ConnState::Connected);

    const EngineState s = f.state();
    const RuleOptions o = core_rule_options(s.settings);
    const std::string now =
        build_mihomo_config(*s.connection.running, s.lines.selector.current(), s.settings.custom_rules, o.cn_direct, o.block_ads,
                            o.mirror);
    std::vector<std::string> reloads;
    for (const auto& call : f.core().calls()) {
      if (call.starts_with("PUT /configs")) reloads.push_back(call);
    }
    if (c.changes) {
      ASSERT_EQ(reloads.size(), 1u);
      EXPECT_EQ(reloads[0], "PUT /configs?force=false " + now);
    } else {
      EXPECT_TRUE(reloads.empty());
    }
  }
}

}  // namespace
}  // namespace tovan::app
