/*
 * Sends the page's commands to the engine and checks the reply, what is saved, what is logged and
 * how many views are pushed. A command that succeeds with nothing to return answers the JSON text
 * null, and one that fails gives a message meant for the user, with the technical cause going to
 * the log. The fixture records the connection and update steps a command asks for; tests that must
 * look inside a connect put their own connection step into the engine first. Saves and views are
 * compared before and after a call, because a command that changes nothing should cause neither.
 */
#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../support/fake_view_feeds.hpp"
#include "command_fixture.hpp"
#include "tovan/app/view/build_view.hpp"

namespace tovan::app {
namespace {

using Fixture = CommandFixture;

TEST(OnboardingCommands, SaveAndPushOnlyWhenSomethingChanged) {
  struct Step {
    const char* name;
    const char* args;
    bool saves;
  };
  // The steps run in order on one fixture, so each result depends on the steps before it. A
  // repeated step saves nothing, apart from the reset, which saves each time. An ID of 33 bytes is
  // ignored without an error, while one of 32 is stored.
  const Step steps[] = {
      {"welcome_done", "{}", true},
      {"welcome_done", "{}", false},
      {"tip_seen", R"({"id":"qr"})", true},
      {"tip_seen", R"({"id":"qr"})", false},
      {"tip_seen", R"({"id":"123456789012345678901234567890123"})", false},  // 33 bytes
      {"tip_seen", R"({"id":"12345678901234567890123456789012"})", true},   // 32 bytes
      {"coach_done", "{}", true},
      {"coach_done", "{}", false},
      {"guide_done", "{}", false},  // the coach is done: version stays 3
      {"reset_onboarding", "{}", true},
      {"reset_onboarding", "{}", true},
      {"guide_done", "{}", true},
  };
  Fixture f;
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.name) + " " + s.args);
    // The counts add up over the whole list, so each step is measured against its own start.
    const auto saves = f.saves();
    const int views = f.w.views;
    auto r = f.call(s.name, s.args);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "null");
    EXPECT_EQ(f.saves(), saves + (s.saves ? 1 : 0));
    EXPECT_EQ(f.w.views, views + (s.saves ? 1 : 0));
    // Holds for the steps that save nothing as well: the stored copy and the one in memory stay
    // equal.
    EXPECT_EQ(f.saved().onboarding, f.onboarding());
  }
  // The reset cleared the tips and the coach's version 3, so the last guide_done could set version
  // 2.
  EXPECT_EQ(f.onboarding(), (Onboarding{true, {}, 2}));
}

TEST(OnboardingCommands, CoachMarksRecordTheirTipsOnce) {
  Fixture f;
  // The tip is seen before the coach runs; coach_done then adds only the missing one, so "qr"
  // appears once and keeps its place.
  f.call("tip_seen", R"({"id":"qr"})");
  f.call("coach_done");
  EXPECT_EQ(f.onboarding(), (Onboarding{true, {"qr", "smart"}, 3}));
}

// A page that keeps sending new tip names neither grows the set past the
// most recent 200 nor makes a seen one save again.
TEST(OnboardingCommands, TipsSeenKeepTheMostRecent) {
  Fixture f;
  const auto tip = [](int i) { return fmt::format("tip-{:03}", i); };
  // Doubled braces are literal braces to fmt, so the first call sends {"id":"tip-000"}.
  for (int i = 0; i < 250; ++i) f.call("tip_seen", fmt::format(R"({{"id":"{}"}})", tip(i)));
  std::vector<std::string> recent;
  // Of 250 tips the latest 200 stay, so the first one kept is 250 - 200 = 50, in the order they
  // came.
  for (int i = 50; i < 250; ++i) recent.push_back(tip(i));
  EXPECT_EQ(f.onboarding().tips_seen, recent);
  EXPECT_EQ(f.saved().onboarding.tips_seen, recent);
  const auto saves = f.saves();
  f.call("tip_seen", R"({"id":"tip-249"})");
  EXPECT_EQ(f.saves(), saves);
  f.call("tip_seen", R"({"id":"tip-000"})");  // forgotten: seen anew
  EXPECT_EQ(f.saves(), saves + 1);
  EXPECT_EQ(f.onboarding().tips_seen.back(), "tip-000");
  // The returning tip went to the back and the oldest one dropped out, so the size stays at the
  // limit.
  EXPECT_EQ(f.onboarding().tips_seen.size(), max_tips_seen);
}

TEST(ConsentCommands, AcceptRulesSavesOnceAndConnectsOnlyWithAnActiveId) {
  // A fresh fixture has no saved ID, so accepting the rules has nothing to connect.
  Fixture f;
  ASSERT_TRUE(f.call("accept_rules").has_value());
  EXPECT_EQ(f.saved().accepted_rules_version, 1u);
  EXPECT_EQ(f.w.views, 1);
  EXPECT_EQ(f.connects, 0);
  auto lines = f.w.log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO usage rules accepted"), 1);

  // A second call: nothing saved, logged, pushed or connected.
  const auto saves = f.saves();
  f.call("accept_rules");
  EXPECT_EQ(f.saves(), saves);
  // Still the one view of the first call, and no new log line either.
  EXPECT_EQ(f.w.views, 1);
  EXPECT_EQ(f.w.log.lines().size(), lines.size());
}

TEST(ConsentCommands, AcceptRulesAnswersAfterTheConnectFlow) {
  Fixture f;
  // With an active ID, accepting the rules goes on to connect, and that is the path this test
  // needs.
  f.w.rt.run(f.e->state.with([](EngineState& s) {
    s.saved.ids = {"9c4e1b7d2a6f3f9a"};
    s.saved.active = 0;
  }));
  // A connect that takes three virtual seconds, which leaves a gap where an early answer would be
  // noticed.
  struct SlowConnect : Fixture::Connection {
    using Connection::Connection;
    asio::awaitable<void> run_connect(Engine& e) override {
      // try_lock() fails here only if the lock is already taken, which the command must have done
      // before it called this step.
      EXPECT_FALSE(e.op_lock.try_lock());  // runs under the operation lock
      co_await e.ports.sleeper.sleep(std::chrono::seconds(3));
      ran = true;
    }
    bool ran = false;
  };
  auto slow = std::make_shared<SlowConnect>(f);
  // Stays valid because this test shares ownership of the step through slow.
  const bool& connect_ran_first = slow->ran;
  f.e->steps.connection = slow;
  std::optional<CommandReply> got;
  // Sent through the dispatcher with a callback, so the test can look at the time between the call
  // and its answer.
  f.d.call("accept_rules", "{}", [&](CommandReply r) {
    EXPECT_TRUE(connect_ran_first);
    got = std::move(r);
  });
  // Runs what is ready without moving the clock, so the connect is still asleep and no answer may
  // have come.
  f.w.rt.run_until_idle();
  EXPECT_FALSE(got);
  f.w.rt.advance(std::chrono::seconds(3));
  ASSERT_TRUE(got && got->has_value());
}

TEST(ConsentCommands, ClearNoticeDropsItWithoutSaving) {
  Fixture f;
  f.w.rt.run(f.e->state.with([](EngineState& s) { s.connection.notice = "上次异常退出"; }));
  const auto saves = f.saves();
  EXPECT_EQ(f.call("clear_notice").value(), "null");
  EXPECT_FALSE(f.w.state(*f.e).connection.notice);
  // The notice lives in the connection state alone, so dropping it writes nothing to the store.
  EXPECT_EQ(f.saves(), saves);
  EXPECT_EQ(f.w.views, 0);
}

TEST(ConsentCommands, SetAutostartStoresTheWishOrFailsWithItsMessage) {
  Fixture f;
  EXPECT_EQ(f.call("set_autostart", R"({"on":false})").value(), "null");
  // An explicit false is a choice made by the user and differs from an empty value.
  EXPECT_EQ(f.saved().autostart_wanted, std::optional<bool>(false));
  EXPECT_TRUE(f.saved().autostart_init);
  EXPECT_EQ(f.w.views, 1);

  f.w.autostart.enable_error = "access denied (5)";
  auto r = f.call("set_autostart", R"({"on":true})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "开机启动设置失败。稍后在设置中重试");
  // The failed attempt to switch on leaves the earlier wish in place, and the view count stays at
  // 1 as well.
  EXPECT_EQ(f.saved().autostart_wanted, std::optional<bool>(false));
  EXPECT_EQ(f.w.views, 1);
  auto lines = f.w.log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ERROR autostart: access denied (5)"), 1);
}


TEST(SiteCommands, OpensOnlyKnownPagesOfTheSite) {
  struct Case {
    const char* args;
    const char* opened;  // null: refused
    const char* error;
  };
  // A missing or null page means the home page, but an empty string is an unknown name and is
  // refused. Names must match exactly, so "TERMS" is not "terms", and a path is not joined to the
  // site's address.
  const Case cases[] = {
      {R"({})", "https://tovan.app", nullptr},
      {R"({"page":null})", "https://tovan.app", nullptr},
      {R"({"page":"home"})", "https://tovan.app", nullptr},
      {R"({"page":"terms"})", "https://tovan.app/terms.html", nullptr},
      {R"({"page":"licenses"})", "https://tovan.app/licenses.html", nullptr},
      {R"({"page":""})", nullptr, "操作失败。稍后重试，或联系团队"},
      {R"({"page":"TERMS"})", nullptr, "操作失败。稍后重试，或联系团队"},
      {R"({"page":"../etc"})", nullptr, "操作失败。稍后重试，或联系团队"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // A fresh fixture for each case, so a refused page can be checked against an empty call list.
    Fixture f;
    auto r = f.call("open_site", c.args);
    auto calls = f.w.app.calls();
    if (c.opened) {
      EXPECT_EQ(r.value(), "null");
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].a, c.opened);
    } else {
      EXPECT_EQ(r.error(), c.error);
      EXPECT_TRUE(calls.empty());
    }
  }
}

TEST(SiteCommands, AFailingOpenerIsLoggedAndReported) {
  Fixture f;
  f.w.app.fail_open_with("no handler");
  EXPECT_EQ(f.call("open_site", "{}").error(), "无法打开浏览器。复制网址后在浏览器中打开");
  auto lines = f.w.log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ERROR open_site: no handler"), 1);
}

TEST(SiteCommands, OnlyHttpsPagesAreOpened) {
  // Mail links are openable elsewhere (contacts), never as a page.
  Fixture f;
  for (const char* bad : {"mailto:help@tovan.app", "http://tovan.example", "javascript:alert(1)"}) {
    EXPECT_EQ(open_checked_url(f.w.app, f.w.log, "open_site", bad).error(), "操作失败。稍后重试，或联系团队") << bad;
  }
  EXPECT_TRUE(open_checked_url(f.w.app, f.w.log, "open_site", "https://tovan.app/x"));
  std::vector<std::string> opened;
  // The port records other actions besides opening pages, such as exit, so the calls are filtered
  // by kind. The refused addresses must not have reached it at all.
  for (const auto& c : f.w.app.calls()) {
    if (c.what == "open") opened.push_back(c.a);
  }
  EXPECT_EQ(opened, std::vector<std::string>{"https://tovan.app/x"});
}


TEST(ConnectionCommands, SetOnSwitchesAndQuitStopsBeforeExiting) {
  Fixture f;
  EXPECT_EQ(f.call("set_on", R"({"on":true})").value(), "null");
  EXPECT_EQ(f.call("set_on", R"({"on":false})").value(), "null");
  EXPECT_EQ(f.call("quit_app").value(), "null");
  // The stop is the last step the quit command asks for, after the two switches made above.
  EXPECT_EQ(f.steps, (std::vector<std::string>{"switch on", "switch off", "stop"}));
  auto calls = f.w.app.calls();
  ASSERT_FALSE(calls.empty());
  // Exit is the final call to the app port, with the code 0 recorded as text.
  EXPECT_EQ(calls.back(), (RecordingAppPort::Call{"exit", "", "0"}));
}

TEST(UpdateCommands, CheckUpdateStartsAManualCheckAndAnnouncementsFetch) {
  Fixture f;
  EXPECT_EQ(f.call("check_update").value(), "null");
  // One command starts both, and the list fixes their order.
  EXPECT_EQ(f.steps, (std::vector<std::string>{"announcements 0", "check manual"}));
}

TEST(ConnectionCommands, RetryCoreLiftsTheStopAndConnectsUnderTheOperationLock) {
  Fixture f;
  // A connection given up after repeated core deaths. Each field is set to something the command
  // must undo, so a forgotten one shows in the checks below.
  f.w.rt.run(f.e->state.with([](EngineState& s) {
    s.connection.retries_halted = true;
    s.connection.wanted_on = false;
    s.connection.core_deaths = {1, 2, 3};
    s.connection.retry_backoff = std::chrono::milliseconds(60000);
  }));
  struct LockWatch : Fixture::Connection {
    using Connection::Connection;
    asio::awaitable<void> run_connect(Engine& e) override {
      // Notes whether the lock was already taken. If it was free, the guard returned here is a
      // temporary and releases it again at once.
      locked = !e.op_lock.try_lock();
      co_return;
    }
    bool locked = false;
  };
  auto watch = std::make_shared<LockWatch>(f);
  const bool& locked = watch->locked;
  f.e->steps.connection = watch;
  EXPECT_EQ(f.call("retry_core").value(), "null");
  EXPECT_TRUE(locked);
  auto s = f.w.state(*f.e);
  EXPECT_FALSE(s.connection.retries_halted);
  EXPECT_TRUE(s.connection.wanted_on);
  EXPECT_TRUE(s.connection.core_deaths.empty());
  // The retry delay is back at 2 s instead of the 60 s set above.
  EXPECT_EQ(s.connection.retry_backoff, std::chrono::milliseconds(2000));
}

TEST(ConnectionCommands, RestoreProxyPointsItBackOrReportsTheFailure) {
  Fixture f;
  f.w.rt.run(f.e->state.with([](EngineState& s) {
    s.proxy_guard.taken = true;
    s.proxy_guard.reapplied_at = Instant{} + std::chrono::milliseconds(5);
  }));
  // The first attempt is made to fail, and the second, after the error is cleared, works on the
  // same state.
  f.w.system_proxy.fail_set("access denied");
  EXPECT_EQ(f.call("restore_proxy").error(), "系统代理恢复失败。断开后重新连接");
  // A failed attempt leaves the guard marked as taken, so the state still tells the truth and the
  // command can be tried again.
  EXPECT_TRUE(f.w.state(*f.e).proxy_guard.taken);
  auto lines = f.w.log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ERROR system proxy: access denied"), 1);

  f.w.system_proxy.fail_set(std::nullopt);
  EXPECT_EQ(f.call("restore_proxy").value(), "null");
  // The fake counts the failed attempt as well: one refused and one accepted.
  EXPECT_EQ(f.w.system_proxy.count("set 17890"), 2);
  auto s = f.w.state(*f.e);
  EXPECT_FALSE(s.proxy_guard.taken);
  EXPECT_FALSE(s.proxy_guard.reapplied_at);
  EXPECT_EQ(s.proxy_guard.checked_at, f.w.rt.time.monotonic());
  // Only the successful attempt pushes a view.
  EXPECT_EQ(f.w.views, 1);
  lines = f.w.log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO proxy_restored"), 1);
}


TEST(SubscriptionCommands, CopySubIdGivesTheChosenOrActiveId) {
  struct Case {
    const char* args;
    std::optional<std::uint64_t> active;
    const char* answer;  // null: refused
  };
  // Without an index, or with null, the active entry is used: active 1 gives the second ID. An
  // explicit 0 wins over it. With two IDs, index 2 is out of range and is refused rather than
  // replaced by the active one. Answers are JSON strings, so the quotes belong to the expected
  // text.
  const Case cases[] = {
      {R"({})", 1, R"("bbbb2222cccc3333")"},
      {R"({"index":null})", 1, R"("bbbb2222cccc3333")"},
      {R"({"index":0})", 1, R"("aaaa1111bbbb2222")"},
      {R"({"index":2})", 1, nullptr},
      {R"({})", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Fixture f;
    f.w.rt.run(f.e->state.with([&](EngineState& s) {
      s.saved.ids = {"aaaa1111bbbb2222", "bbbb2222cccc3333"};
      s.saved.active = c.active;
    }));
    auto r = f.call("copy_sub_id", c.args);
    if (c.answer) {
      EXPECT_EQ(r.value(), c.answer);
    } else {
      // A wrong index and a missing active ID give the user the same message.
      EXPECT_EQ(r.error(), "还没有服务 ID，请先添加");
    }
  }
}

TEST(SubscriptionCommands, GetViewAnswersTheSnapshotAsJson) {
  Fixture f;
  auto feeds = std::make_shared<testing::FakeViewFeeds>();
  // The step is handed the feeds by dereferencing, and this test keeps them alive to build the
  // expected view from the same source.
  f.e->steps.view = std::make_shared<FeedsView>(*feeds);
  auto r = f.call("get_view");
  ASSERT_TRUE(r.has_value());
  // Neither state nor time moves between the command and this second build, so both views must
  // give the same JSON.
  EXPECT_EQ(*r, view_to_json(f.w.rt.run(build_view(*f.e, *feeds))));
}

}  // namespace
}  // namespace tovan::app
