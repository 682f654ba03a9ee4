/*
 * Runs settle_autostart and startup_task against fakes and a virtual clock. RecordingSteps appends
 * a name to one shared list when the task calls a step, and the tests compare that list with the
 * expected order. Time moves when a test advances it, which makes the second stamps on supervision
 * passes exact. A test spawns the task, runs it until idle, advances the clock and then reads the
 * list.
 */
#include "tovan/app/lifecycle/startup_task.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/fake_autostart.hpp"
#include "../support/virtual_runtime.hpp"

namespace tovan::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeAutostart;

// Fields before the marker go into Persist and the fake entry, the rest are compared after the
// call. An empty fails lets enabling succeed. enables is compared whole, so {} demands that
// nothing was enabled.
struct AutostartCase {
  const char* name;
  bool init;
  std::optional<bool> wanted;
  bool entry, user_off;
  std::optional<std::string> fails;
  // expected
  bool init_after;
  std::optional<bool> wanted_after;
  std::vector<bool> enables;
  bool save;
};

TEST(SettleAutostart, FollowsTheStoredWishWithoutEverRemovingTheEntry) {
  // While init is false the entry is tried whatever the stored wish says. A refusal leaves init
  // and the wish untouched, as in the third row where false stays false, so the next start is
  // again a first start.
  const AutostartCase cases[] = {
      {"first start switches it on", false, std::nullopt, false, false, {}, true, true, {true}, true},
      {"first start, Run key refused: next start tries again", false, std::nullopt, false, false,
       "access denied", false, std::nullopt, {true}, false},
      {"first start keeps trying over a stored wish", false, false, false, false, "denied", false,
       false, {true}, false},
      {"no wish, enabled entry: wish on, entry rewritten", true, std::nullopt, true, false, {}, true,
       true, {true}, true},
      {"no wish, no entry: wish off", true, std::nullopt, false, false, {}, true, false, {}, true},
      {"wish on, entry deleted by someone: written again", true, true, false, false, {}, true, true,
       {true, true}, false},
      {"wish on, entry switched off by the user: left alone", true, true, true, true, {}, true, true,
       {}, false},
      {"wish off, enabled entry: rewritten, not removed", true, false, true, false, {}, true, false,
       {true}, false},
      {"wish off, no entry: nothing", true, false, false, false, {}, true, false, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Persist p;
    p.autostart_init = c.init;
    p.autostart_wanted = c.wanted;
    FakeAutostart a;
    a.entry = c.entry;
    a.user_off = c.user_off;
    a.enable_error = c.fails;
    // The result asks the caller to save and is true just where Persist changed. The row with the
    // deleted entry writes the entry but returns false, because its wish was already on.
    EXPECT_EQ(settle_autostart(p, a), c.save);
    EXPECT_EQ(p.autostart_init, c.init_after);
    EXPECT_EQ(p.autostart_wanted, c.wanted_after);
    EXPECT_EQ(a.enables, c.enables);
  }
}

// Records the steps in order; the operation lock is a real one, so a
// competing holder shows when the task lets go.
class RecordingSteps final : public StartupSteps {
 public:
  explicit RecordingSteps(testing::VirtualRuntime& rt) : rt_(rt) {}
  std::vector<std::string> calls;
  bool active = false;
  int passes_to_fail = 0;
  Persist persist;
  int saves = 0;
  runtime::AsyncMutex operation;

  // The name is recorded before the wait, so it shows the request, not the moment the lock is
  // gained. The guard goes to the task, which decides when to release it.
  asio::awaitable<runtime::AsyncMutex::Guard> lock_operation() override {
    calls.push_back("lock");
    co_return co_await operation.lock();
  }
  asio::awaitable<void> refresh_tray() override {
    calls.push_back("tray");
    co_return;
  }
  asio::awaitable<void> restore_system_proxy() override {
    calls.push_back("proxy");
    co_return;
  }
  void prune_update_dir() override { calls.push_back("prune"); }
  asio::awaitable<void> with_persist(std::function<bool(Persist&)> settle) override {
    calls.push_back("autostart");
    // settle returns whether the record needs saving, so a run that changed nothing adds no save.
    if (settle(persist)) ++saves;
    co_return;
  }
  void refresh_contacts_if_due() override { calls.push_back("contacts"); }
  asio::awaitable<void> refresh_helper_state() override {
    calls.push_back("helper");
    co_return;
  }
  asio::awaitable<bool> has_active_service_id() override { co_return active; }
  asio::awaitable<void> run_connect() override {
    calls.push_back("connect");
    co_await rt_.time.sleep(3s);  // the first attempt takes a while
  }
  asio::awaitable<void> emit_view() override {
    calls.push_back("view");
    co_return;
  }
  asio::awaitable<void> supervise() override {
    calls.push_back("supervise@" + std::to_string(seconds()));
    // A failing pass throws before the sleep and so takes no virtual time.
    if (passes_to_fail > 0) {
      --passes_to_fail;
      throw std::runtime_error("pass failed");
    }
    co_await rt_.time.sleep(2s);  // the next pass counts from the end of this one
  }
  long seconds() const {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(rt_.time.monotonic() - start_).count());
  }

 private:
  testing::VirtualRuntime& rt_;
  // Reads rt_, so it must stay declared after it.
  platform::Clock::Monotonic start_ = rt_.time.monotonic();
};

struct StartupTask : ::testing::Test {
  // Comes before steps, whose construction already reads this clock.
  testing::VirtualRuntime rt;
  RecordingSteps steps{rt};
  FakeAutostart autostart;
};

TEST_F(StartupTask, WithAnActiveIdConnectsUnderTheLockThenSupervisesEveryFiveSeconds) {
  steps.active = true;
  rt.spawn(startup_task(steps, autostart, rt.time));
  // A command wanting the operation lock waits for the first attempt.
  // Named, so the closure outlives the coroutine that refers to it.
  auto wants_lock = [&]() -> asio::awaitable<void> {
    auto g = co_await steps.operation.lock();
    steps.calls.push_back("command@" + std::to_string(steps.seconds()));
  };
  auto command = rt.spawn(wants_lock());
  rt.run_until_idle();
  rt.advance(20s);
  // The attempt ends at 3, when the waiting command gets the lock. The first pass follows at 3 + 5
  // = 8 and runs for 2 seconds, so the next starts at 8 + 2 + 5 = 15. A third would come at 22,
  // after the 20 seconds advanced.
  const std::vector<std::string> expected = {
      "lock",      "tray",         "proxy",        "prune",         "autostart",
      "contacts",  "helper",       "connect",      "command@3",     "supervise@8",
      "supervise@15"};
  EXPECT_EQ(std::vector(steps.calls.begin(), steps.calls.begin() + 11), expected);
  EXPECT_TRUE(command->done);
  // The first start switched autostart on and saved once.
  EXPECT_TRUE(steps.persist.autostart_init);
  EXPECT_EQ(steps.saves, 1);
}

TEST_F(StartupTask, WithoutAnActiveIdPushesOneViewAndConnectsNot) {
  rt.spawn(startup_task(steps, autostart, rt.time));
  rt.run_until_idle();
  rt.advance(5s);
  // No attempt takes time here, so the first pass falls at 5.
  const std::vector<std::string> expected = {"lock",     "tray",   "proxy", "prune",
                                             "autostart", "contacts", "helper", "view",
                                             "supervise@5"};
  EXPECT_EQ(steps.calls, expected);
  EXPECT_TRUE(steps.operation.try_lock().has_value());  // released before the loop
}

TEST_F(StartupTask, APassThatThrowsDoesNotEndTheSupervision) {
  steps.passes_to_fail = 2;
  auto task = rt.spawn(startup_task(steps, autostart, rt.time));
  rt.run_until_idle();
  // Two failing passes take no time, so the passes start at 5, 10 and 15. The third sleeps until
  // 17, and the next would be due at 22.
  rt.advance(17s);
  EXPECT_FALSE(task->done);
  const std::vector<std::string> passes(steps.calls.end() - 3, steps.calls.end());
  EXPECT_EQ(passes, (std::vector<std::string>{"supervise@5", "supervise@10", "supervise@15"}));
}

}  // namespace
}  // namespace tovan::app
