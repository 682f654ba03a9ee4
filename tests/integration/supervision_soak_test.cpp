// The supervision against the real helper and the fake core on real time,
// with supervisor passes every second: the core is killed, hangs, its lines
// fail in turn, another program takes the system proxy, the network changes
// and the machine wakes from sleep. The engine must end connected with the
// system proxy on the core, every task it started must have ended, no file
// handle may be left behind, and the log must name no service ID, secret or
// line address.

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "eventually.hpp"
#include "live_world.hpp"
#include "under_wine.hpp"
#include "tovan/app/connect/connect.hpp"
#include "tovan/app/engine/finder.hpp"
#include "tovan/app/engine/supervisor.hpp"
#include "tovan/app/engine/resume.hpp"

namespace tovan::app {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::LiveWorld;
using testing::UserProxy;

const std::string kSoakId = "5a17c309e4d2b18f";

// The handles this process holds: its open files and sockets; on Windows
// every kind of handle, threads and events too.
std::size_t open_files() {
#ifdef _WIN32
  DWORD n = 0;
  ::GetProcessHandleCount(::GetCurrentProcess(), &n);
  return n;
#else
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
#endif
}

// The last lines of the log, for a failure message.
std::string log_tail(LiveWorld& w) {
  const auto lines = w.log.lines();
  std::string out;
  for (std::size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

// The start-up task's loop, with a pass every second instead of every five
// seconds, until `stop` is set.
asio::awaitable<void> supervise_every_second(Engine& e, std::atomic<bool>& stop, std::atomic<int>& passes) {
  while (!stop) {
    co_await e.ports.sleeper.sleep(1s);
    co_await supervise(e);
    ++passes;
  }
}

asio::awaitable<std::optional<runtime::AsyncMutex::Guard>> take_op_lock(Engine& e) {
  co_return co_await e.op_lock.lock();
}

struct Soak {
  // Before the world, whose end stops the engine's thread: the loop reads
  // them until then, even when an assertion ends the test early.
  std::atomic<bool> stop{false};
  std::atomic<int> passes{0};
  LiveWorld w;
  std::shared_ptr<Engine> e = w.build();

  Soak() {
    LiveWorld::use_program_supervision(*e);
    w.sign_in(*e, kSoakId, LiveWorld::subscription_body({"东京 01", "大阪 02", "首尔 03"}));
  }

  EngineState state() {
    return w.run(e->state.with([](EngineState& s) { return EngineState(s); }));
  }
  bool connected_and_running() { return state().connection.state == ConnState::Connected && w.core_running(); }
  // Waits until `n` more passes have run.
  bool passes_run(int n) {
    const int until = passes + n;
    return eventually([&] { return passes >= until; }, 60s);
  }
  // The operation lock, as a command holds it: no pass acts meanwhile.
  std::optional<runtime::AsyncMutex::Guard> hold_passes() { return w.run(take_op_lock(*e)); }
};

TEST(SupervisionSoak, SurvivesDeathsHangsFailingLinesAndSleep) {
  if (!LiveWorld::can_run()) GTEST_SKIP() << LiveWorld::kSkipReason;
  if (testing::under_wine()) GTEST_SKIP() << LiveWorld::kNoCoreUpUnderWine;
  Soak f;
  f.w.run(switch_connection(*f.e, true));
  const EngineState first = f.state();
  ASSERT_EQ(first.connection.state, ConnState::Connected);
  ASSERT_TRUE(first.connection.running);
  const std::string secret = first.connection.running->secret;
  const std::size_t files = open_files();

  // Another program takes the system proxy before the first pass.
  f.w.set_user_proxy(UserProxy{"other-program:8080", "<local>", 1});
  auto looping = asio::co_spawn(f.e->executor, supervise_every_second(*f.e, f.stop, f.passes), asio::use_future);
  ASSERT_TRUE(eventually([&] { return f.w.user_proxy().server == "127.0.0.1:17890"; }));

  // Killed (no pass runs until it is gone, so the restarted core does not
  // read the same script): the next pass restarts it.
  {
    auto held = f.hold_passes();
    f.w.script_core({{"die", true}});
    ASSERT_TRUE(eventually([&] { return !f.w.core_running(); }));
    f.w.script_core(nlohmann::json::object());
  }
  ASSERT_TRUE(eventually([&] { return f.connected_and_running(); })) << log_tail(f.w);
  EXPECT_EQ(f.state().connection.core_deaths.size(), 1u);

  // Hangs for a few seconds: the passes wait on it, nothing breaks.
  f.w.script_core({{"hang", true}});
  std::this_thread::sleep_for(3s);
  f.w.script_core(nlohmann::json::object());
  ASSERT_TRUE(eventually([&] { return f.connected_and_running(); })) << log_tail(f.w);

  // Its lines fail in turn: a search leaves each failing line (or the round
  // already under way, which the search then waits out, does).
  nlohmann::json failing = nlohmann::json::object();
  for (int i = 0; i < 2; ++i) {
    const auto current = f.state().lines.selector.current();
    ASSERT_TRUE(current);
    failing[*current] = {{"fail", true}};
    f.w.script_core({{"lines", failing}});
    bool left = false;
    for (int attempt = 0; attempt < 20 && !left; ++attempt) {
      f.w.run(optimise_task(*f.e, FinderMode::Manual));
      const auto now = f.state().lines.selector.current();
      left = now && !failing.contains(*now);
      if (!left) std::this_thread::sleep_for(500ms);
    }
    EXPECT_TRUE(left) << "round " << i << "\n" << log_tail(f.w);
  }
  f.w.script_core(nlohmann::json::object());

  // The network changes, then the machine wakes from sleep.
  f.w.network.set_fingerprint("office");
  ASSERT_TRUE(f.passes_run(2));
  f.w.run(on_resume(*f.e));
  ASSERT_TRUE(f.passes_run(3));

  ASSERT_TRUE(eventually([&] { return f.connected_and_running(); })) << log_tail(f.w);
  f.stop = true;
  ASSERT_EQ(looping.wait_for(60s), std::future_status::ready);
  looping.get();

  const EngineState last = f.state();
  EXPECT_EQ(last.connection.state, ConnState::Connected);
  EXPECT_FALSE(last.connection.retries_halted);
  EXPECT_FALSE(last.proxy_guard.taken);
  EXPECT_EQ(last.settings.accepted_rules_version, first.settings.accepted_rules_version);
  EXPECT_EQ(last.saved.ids, first.saved.ids);
  EXPECT_EQ(f.w.system_proxy.system_proxy_is_ours(kMixedPort), platform::ProxyOwnership::Ours);
  // Every task the passes started has ended: only this test holds the engine.
  EXPECT_TRUE(eventually([&] { return f.e.use_count() == 1; }, 60s)) << f.e.use_count();
  EXPECT_LE(open_files(), files + 2);

  const auto lines = f.w.log.lines();
  EXPECT_TRUE(std::count(lines.begin(), lines.end(), "INFO core_died") >= 1);
  for (const auto& line : lines) {
    for (const std::string& hidden : {kSoakId, secret, std::string("example.net"), std::string("东京"),
                                           std::string("大阪"), std::string("首尔")}) {
      EXPECT_EQ(line.find(hidden), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace tovan::app
