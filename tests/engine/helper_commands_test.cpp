/*
 * Runs the setup_helper command against a fake helper in virtual time and checks its answer, its
 * log lines, the views it pushes and its use of the operation lock. HelperFixture swaps the
 * engine's view and connection steps for recorders that append to vectors the fixture owns, and
 * the tests read those vectors once the command has run. The cases go from a refusal through
 * failed installations to a service that comes up and one that stays silent.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "tovan/core/messages.hpp"

namespace tovan::app {
namespace {

using namespace std::chrono_literals;

// The command fixture with the usage rules accepted, a helper that is not
// installed yet, and the stage text of every pushed view recorded.
struct HelperFixture : CommandFixture {
  std::vector<std::string> stages;  // "-" for a view without a stage
  std::vector<std::string> connect_lock;

  // Records the stage each view shows.
  struct StageView : testing::TestViewSteps {
    explicit StageView(std::vector<std::string>& stages) : stages(stages) {}
    asio::awaitable<void> emit_view(Engine& en) override {
      // The lambda returns the stage by value, so the text is built after the access to the state
      // has ended.
      auto stage = co_await en.state.with([](EngineState& s) { return s.connection.stage; });
      stages.push_back(stage ? std::string(connect_stage_text(*stage)) : "-");
    }
    // Refers to the fixture's vector, so the fixture must outlive every view the engine emits
    // through this step.
    std::vector<std::string>& stages;
  };
  // Records whether each connect held the operation lock.
  struct LockedConnect : Connection {
    // Built from *this inside the fixture's constructor body, when the vectors already exist, so
    // binding the reference there is sound.
    explicit LockedConnect(HelperFixture& f) : Connection(f), connect_lock(f.connect_lock) {}
    asio::awaitable<void> run_connect(Engine& en) override {
      // is_locked tells that somebody holds the lock, not who. The entry shows that the command
      // holds it only in a test where nothing else takes the lock.
      connect_lock.push_back(en.op_lock.is_locked() ? "connect (locked)" : "connect");
      co_return;
    }
    std::vector<std::string>& connect_lock;
  };

  HelperFixture() {
    w.rt.run(e->state.with([](EngineState& s) {
      s.settings.accepted_rules_version = 1;
      s.helper = HelperState::NotInstalled;
    }));
    // The engine's record of the helper and the fake's service state are separate, so both are set
    // and start out in agreement.
    w.helper.set_service_state(HelperServiceState::NotInstalled);
    e->steps.view = std::make_shared<StageView>(stages);
    e->steps.connection = std::make_shared<LockedConnect>(*this);
  }

  std::string helper_program() const { return (w.dir.path / "bin" / "tovan-helper").string(); }
  // Counts lines equal to the whole text, level word included; a line that merely contains the
  // text does not count.
  long errors_with(std::string_view text) {
    auto lines = w.log.lines();
    return std::count(lines.begin(), lines.end(), std::string(text));
  }
};

TEST(SetupHelper, RefusedBeforeTheUsageRulesAreAcceptedWithoutAPrompt) {
  HelperFixture f;
  // Takes back the acceptance the fixture set and leaves the rest alone, so the refusal can be
  // traced to the rules version.
  f.w.rt.run(f.e->state.with([](EngineState& s) { s.settings.accepted_rules_version = 0; }));
  EXPECT_EQ(f.call("setup_helper").error(), message_text(MessageCode::OperationFailed));
  EXPECT_TRUE(f.w.helper.calls().empty());
  EXPECT_TRUE(f.stages.empty());
}

TEST(SetupHelper, AFailedInstallationAnswersItsTextAndChangesNothing) {
  struct Case {
    HelperLaunchOutcome outcome;
    std::string answer;
    std::string line;
  };
  // An exit code appears in both the answer and the log line, while the detail of Other goes to
  // the log alone and the user gets the general text.
  const Case cases[] = {
      {helper_launch::Declined{}, "已取消授权，后台服务未安装", "ERROR helper install: Declined"},
      {helper_launch::Exit{1}, "后台服务安装失败（代码 1）。重启电脑后再试", "ERROR helper install: Exit(1)"},
      {helper_launch::Other{"ShellExecuteExW error 2"}, "后台服务安装失败。重启电脑后再试",
       "ERROR helper install: Other(\"ShellExecuteExW error 2\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    HelperFixture f;
    f.w.helper.set_install_result(tl::unexpected(c.outcome));
    EXPECT_EQ(f.call("setup_helper").error(), c.answer);
    EXPECT_EQ(f.errors_with(c.line), 1);
    // Comparing the whole list also proves that a failed install is neither retried nor followed
    // by another helper call.
    EXPECT_EQ(f.w.helper.calls(), (std::vector<std::string>{"install " + f.helper_program()}));
    EXPECT_TRUE(f.stages.empty());
    EXPECT_TRUE(f.connect_lock.empty());
    const auto s = f.w.state(*f.e);
    EXPECT_EQ(s.helper, HelperState::NotInstalled);
    EXPECT_FALSE(s.connection.stage);
  }
}

TEST(SetupHelper, AReadyHelperIsConnectedUnderTheOperationLock) {
  HelperFixture f;
  const auto conn = f.w.state(*f.e).connection.state;
  EXPECT_EQ(f.call("setup_helper").value(), "null");
  // Only the first call is pinned; what the command asks the helper afterwards is left open.
  EXPECT_EQ(f.w.helper.calls().front(), "install " + f.helper_program());
  // The stage shows while the service comes up; the connection state stays.
  ASSERT_FALSE(f.stages.empty());
  EXPECT_EQ(f.stages.front(), "正在启动后台服务");
  EXPECT_EQ(f.connect_lock, (std::vector<std::string>{"connect (locked)"}));
  const auto s = f.w.state(*f.e);
  EXPECT_EQ(s.helper, HelperState::Ready);
  EXPECT_FALSE(s.connection.stage);
  EXPECT_EQ(s.connection.state, conn);
  EXPECT_FALSE(f.e->op_lock.is_locked());
}

// Keeps the guard in its coroutine frame until release turns true, which it looks at once per
// virtual second. Both parameters are references, so the engine and the flag must outlive the
// coroutine.
asio::awaitable<void> hold_operation_lock(Engine& e, bool& release) {
  auto held = co_await e.op_lock.lock();
  while (!release) co_await e.ports.sleeper.sleep(1s);
}

TEST(SetupHelper, AHelperNotReadyIn15SecondsIsLeftToTheWatchdogWithoutTheOperationLock) {
  HelperFixture f;
  // The service is installed but its pipe never answers.
  f.w.helper.set_default_reply(tl::unexpected(testing::FakeHelperClient::os(2)));
  bool release = false;
  asio::co_spawn(f.w.rt.io, hold_operation_lock(*f.e, release), asio::detached);
  // The spawned holder takes the lock only when the loop runs, so this must come before the
  // command is called.
  f.w.rt.run_until_idle();
  ASSERT_TRUE(f.e->op_lock.is_locked());

  std::optional<CommandReply> got;
  f.d.call("setup_helper", "{}", [&](CommandReply r) { got = std::move(r); });
  f.w.rt.advance(14s);
  EXPECT_FALSE(got);
  // Goes on to 19 s in all, past the 15 s limit with some room, so the test does not pin the exact
  // moment of the answer.
  f.w.rt.advance(5s);
  ASSERT_TRUE(got);
  // Running out of time is still a success for the caller; the log line and the Starting state
  // below are what tell it from a ready helper.
  EXPECT_EQ(got->value(), "null");
  EXPECT_EQ(f.errors_with("ERROR helper install: state starting after approval; still waiting"), 1);
  EXPECT_TRUE(f.connect_lock.empty());
  ASSERT_GE(f.stages.size(), 2u);
  EXPECT_EQ(f.stages.front(), "正在启动后台服务");
  EXPECT_EQ(f.stages.back(), "-");
  const auto s = f.w.state(*f.e);
  EXPECT_EQ(s.helper, HelperState::Starting);
  EXPECT_FALSE(s.connection.stage);
  // Ends the holder while the flag and the engine still exist; one second is its sleep between two
  // looks at the flag.
  release = true;
  f.w.rt.advance(1s);
}

}  // namespace
}  // namespace tovan::app
