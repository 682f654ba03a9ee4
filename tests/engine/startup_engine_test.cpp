// The start-up task and the tray actions over the engine, with the connect
// flow wired, in virtual time against the engine's fakes.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/engine_world.hpp"
#include "../support/fake_view_feeds.hpp"
#include "tovan/app/connect/connect.hpp"
#include "tovan/app/lifecycle/startup_task.hpp"
#include "tovan/app/lifecycle/tray_actions.hpp"
#include "tovan/core/subid.hpp"

namespace tovan::app {
namespace {

using namespace std::chrono_literals;
using testing::EngineWorld;
using testing::FakeHttpReply;

const std::string kId = "0123456789abcdef";
const std::string kBody = "vless://u@a.example:443#one\nvless://u@b.example:443#two\n";

// The named guard holds the operation lock until the coroutine ends. Left unnamed, it would be
// dropped at the end of its own statement and run_connect would run without the lock.
asio::awaitable<void> run_connect_locked(Engine& e) {
  auto operation = co_await e.op_lock.lock();
  co_await run_connect(e);
}

// Puts the real connect flow on an engine whose surroundings are fakes. The member order matters:
// e is built from w, so w has to be declared first.
struct StartupWorld {
  EngineWorld w;
  std::shared_ptr<Engine> e = w.build();
  testing::FakeViewFeeds feeds;
  int supervised = 0;

  StartupWorld() {
    e->steps.connection = std::make_shared<ConnectFlow>();
    e->steps.lines = std::make_shared<NoPass>();
    w.helper.set_service_state(HelperServiceState::Running);
    w.http.on(subscription_url(kId), FakeHttpReply::ok(kBody, {{"subscription-userinfo", "total=1000"}}));
  }
  // Drives the change to completion before returning, so the next line of a test already sees it.
  // That is also why f can be captured by reference.
  template <class F>
  void edit(F f) {
    w.rt.run(e->state.with([&](EngineState& s) { f(s); }));
  }
  // A connect needs both parts: an active index into ids, where 0 points at kId, and the accepted
  // rules. ToggleCannotSwitchOnBeforeConsent sets only the first and stays off.
  void active_and_accepted() {
    edit([](EngineState& s) {
      s.saved.ids = {kId};
      s.saved.active = 0;
      s.settings.accepted_rules_version = 1;
    });
  }
  struct NoPass : testing::TestLineTaskSteps {
    asio::awaitable<void> optimise_pass(Engine&, std::uint64_t, FinderMode) override { co_return; }
  };
  struct CountingPass : SupervisorSteps {
    explicit CountingPass(int& passes) : passes(passes) {}
    asio::awaitable<void> supervise(Engine&) override {
      ++passes;
      co_return;
    }
    int& passes;
  };
  // Kept out of the constructor so that UnwiredSlotsAreSkipped can run with the supervisor slot
  // empty. Call it before the start-up task is spawned.
  void wire_supervise() { e->steps.supervisor = std::make_shared<CountingPass>(supervised); }
  std::vector<std::string> app_calls(const std::string& what) {
    std::vector<std::string> out;
    for (const auto& c : w.app.calls()) {
      // The space belongs to the second argument: an empty a with "0" as b gives " 0", the form
      // the quit test compares with.
      if (c.what == what) out.push_back(c.a + (c.b.empty() ? "" : " " + c.b));
    }
    return out;
  }
};

TEST(EngineStartup, FreshMachineSettlesAndPushesOneViewWithoutConnecting) {
  StartupWorld f;
  f.wire_supervise();
  spawn_startup_task(*f.e);
  f.w.rt.run_until_idle();

  // A lone "restore" shows that start-up puts the proxy back even though nothing connected, and
  // that no "set" followed.
  EXPECT_EQ(f.w.system_proxy.calls(), std::vector<std::string>{"restore"});
  EXPECT_EQ(f.w.autostart.enables, std::vector<bool>{true});
  EXPECT_EQ(f.w.views, 1);
  EXPECT_EQ(f.app_calls("tooltip"), std::vector<std::string>{"澜栈 · 未连接"});
  EXPECT_EQ(f.w.state(*f.e).connection.state, ConnState::Off);
  EXPECT_EQ(f.supervised, 0);
  // run_until_idle did not bring the first supervisor pass, because that pass waits on a timer.
  // Moving the clock by 5 s releases exactly one.
  f.w.rt.advance(5s);
  EXPECT_EQ(f.supervised, 1);

  // The autostart settlement was saved: the next start reads it back.
  const auto saved = app::build_engine(f.w.ports(), f.w.rt.io.get_executor(), f.w.data_folder(), f.w.dir.path);
  const EngineState s = f.w.state(*saved);
  EXPECT_TRUE(s.settings.autostart_init);
  EXPECT_EQ(s.settings.autostart_wanted, true);
}

TEST(EngineStartup, UnwiredSlotsAreSkipped) {
  StartupWorld f;  // no supervisor pass, updates folder or contacts in this program
  spawn_startup_task(*f.e);
  f.w.rt.run_until_idle();
  f.w.rt.advance(12s);
  EXPECT_EQ(f.w.views, 1);
  // The lock can be taken at once, so the start-up task gave it back despite the empty slots.
  EXPECT_TRUE(f.e->op_lock.try_lock().has_value());
}

TEST(EngineStartup, ActiveIdConnectsBeforeACommandGetsTheOperationLock) {
  StartupWorld f;
  f.active_and_accepted();
  spawn_startup_task(*f.e);
  // The user switches off during start-up: it runs after the first attempt.
  auto off = [&]() -> asio::awaitable<void> { co_await switch_connection(*f.e, false); };
  f.w.rt.spawn(off());
  f.w.rt.run_until_idle();
  // The three calls tell the order: start-up restores, the first attempt sets the proxy, and the
  // waiting switch-off restores it again.
  EXPECT_EQ(f.w.system_proxy.calls(), (std::vector<std::string>{"restore", "set 17890", "restore"}));
  const EngineState s = f.w.state(*f.e);
  EXPECT_EQ(s.connection.state, ConnState::Off);
  EXPECT_FALSE(s.connection.wanted_on);
}

TEST(TrayActions, ToggleSwitchesToTheOppositeOfTheView) {
  StartupWorld f;
  f.active_and_accepted();
  f.w.rt.run(run_connect_locked(*f.e));
  ASSERT_EQ(f.w.state(*f.e).connection.state, ConnState::Connected);

  f.w.rt.run(tray_toggle_action(f.e, f.feeds));
  EngineState s = f.w.state(*f.e);
  EXPECT_FALSE(s.connection.wanted_on);
  EXPECT_EQ(s.connection.state, ConnState::Off);
  EXPECT_FALSE(f.w.system_proxy.pointing_at_core());

  // The same action now switches on, since the first toggle left the view off.
  f.w.rt.run(tray_toggle_action(f.e, f.feeds));
  s = f.w.state(*f.e);
  EXPECT_TRUE(s.connection.wanted_on);
  EXPECT_EQ(s.connection.state, ConnState::Connected);
}

TEST(TrayActions, ToggleCannotSwitchOnBeforeConsent) {
  StartupWorld f;
  f.edit([](EngineState& s) {
    s.saved.ids = {kId};
    s.saved.active = 0;
    s.connection.wanted_on = false;
  });
  f.w.rt.run(tray_toggle_action(f.e, f.feeds));
  const EngineState s = f.w.state(*f.e);
  EXPECT_EQ(s.connection.state, ConnState::Off);
  // No proxy call at all means the refused toggle stopped before it touched the system.
  EXPECT_TRUE(f.w.system_proxy.calls().empty());
}

TEST(TrayActions, QuitRestoresTheProxyAndStopsTheCoreBeforeExitingWithZero) {
  StartupWorld f;
  f.active_and_accepted();
  f.w.rt.run(run_connect_locked(*f.e));
  ASSERT_TRUE(f.w.system_proxy.pointing_at_core());

  f.w.rt.run(tray_quit_action(f.e));
  EXPECT_FALSE(f.w.system_proxy.pointing_at_core());
  EXPECT_FALSE(f.w.state(*f.e).connection.controller);
  EXPECT_EQ(f.app_calls("exit"), std::vector<std::string>{" 0"});
  // A local copy of the list makes begin and end belong to the same container.
  const auto calls = f.w.helper.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "call stop"), calls.end());
}

}  // namespace
}  // namespace tovan::app
