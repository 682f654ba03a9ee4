#include "tovan/app/power/power_events.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "../support/fake_power_source.hpp"
#include "../support/fake_system_proxy.hpp"
#include "../support/recording_log.hpp"
#include "tovan/platform/fake_clock.hpp"

namespace tovan::app {
namespace {

using namespace std::chrono_literals;
using platform::PowerMessage;

// The engine side: a core that runs or not, a helper stop that answers at
// once or hangs as a pipe call to a stopped helper does (10 s of retries).
class FakeEngine final : public PowerEnginePort {
 public:
  explicit FakeEngine(platform::Sleeper& sleeper) : sleeper_(sleeper) {}
  bool core = true;
  bool stop_hangs = false;
  std::atomic<int> stops_sent{0};
  std::atomic<int> stops_done{0};
  std::atomic<int> resumes{0};

  asio::awaitable<bool> core_running() override { co_return core; }
  asio::awaitable<void> helper_stop_core() override {
    ++stops_sent;
    if (stop_hangs) co_await sleeper_.sleep(10s);
    ++stops_done;
  }
  void spawn_on_resume() override { ++resumes; }

 private:
  platform::Sleeper& sleeper_;
};

struct PowerWorld {
  testing::FakeSystemProxy proxy;
  testing::RecordingLog log;
  platform::VirtualTime time;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>(time);
  asio::io_context io;
  testing::ScriptedPowerSource* source = nullptr;
  PowerEvents power{proxy, io.get_executor(), time, log};

  PowerWorld() {
    auto s = std::make_unique<testing::ScriptedPowerSource>();
    source = s.get();
    EXPECT_TRUE(power.spawn_power_event_thread(engine, std::move(s)));
  }

  // Runs the runtime until `ready` holds; the power thread hands its work
  // over from another thread, so this waits on the condition, with a deadline.
  template <class F>
  bool run_until(F ready) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io.restart();
      io.poll();
      std::this_thread::yield();
    }
    return true;
  }
};

TEST(PowerEvents, SessionEndRestoresTheProxyAndStopsTheCoreOnce) {
  PowerWorld w;
  w.source->post({platform::kWmQueryEndSession, 0});
  ASSERT_TRUE(w.run_until([&] { return w.engine->stops_done == 1 && w.time.pending() == 1; }));
  w.time.advance(w.io, kSessionEndLimit);  // the limit's own timer ends
  ASSERT_TRUE(w.source->wait_answers(1));

  w.source->post({platform::kWmEndSession, 1});
  ASSERT_TRUE(w.source->wait_answers(2));
  EXPECT_EQ(w.source->answers(), (std::vector<std::intptr_t>{1, 0}));
  // Restored at each message, and once more by the stop itself.
  EXPECT_EQ(w.proxy.count("restore"), 3);
  EXPECT_EQ(w.engine->stops_sent, 1);
  EXPECT_EQ(w.log.lines(), std::vector<std::string>{"INFO session_end"});
  EXPECT_TRUE(w.power.session_end_handled());
}

TEST(PowerEvents, AHangingStopIsAbandonedAtTheLimit) {
  PowerWorld w;
  w.engine->stop_hangs = true;
  w.source->post({platform::kWmEndSession, 1});
  // Both waits have begun: the stop's and the limit's.
  ASSERT_TRUE(w.run_until([&] { return w.engine->stops_sent == 1 && w.time.pending() == 2; }));
  w.time.advance(w.io, kSessionEndLimit - 1ms);
  EXPECT_TRUE(w.source->answers().empty());  // only the runtime can release it
  w.time.advance(w.io, 1ms);
  ASSERT_TRUE(w.source->wait_answers(1));
  EXPECT_EQ(w.source->answers(), std::vector<std::intptr_t>{0});
  EXPECT_EQ(w.engine->stops_done, 0);
  EXPECT_EQ(w.proxy.count("restore"), 2);
}

TEST(PowerEvents, SessionEndWithoutACoreSendsNoStop) {
  PowerWorld w;
  w.engine->core = false;
  w.source->post({platform::kWmQueryEndSession, 0});
  ASSERT_TRUE(w.run_until([&] { return w.proxy.count("restore") == 2 && w.time.pending() == 1; }));
  w.time.advance(w.io, kSessionEndLimit);
  ASSERT_TRUE(w.source->wait_answers(1));
  EXPECT_EQ(w.engine->stops_sent, 0);
}

TEST(PowerEvents, MessagesThatEndNoSession) {
  PowerWorld w;
  const PowerMessage messages[] = {
      {platform::kWmEndSession, 0},                                  // the session goes on
      {platform::kWmPowerBroadcast, platform::kPbtApmSuspend},
      {platform::kWmPowerBroadcast, platform::kPbtApmPowerStatusChange},
      {platform::kWmPowerBroadcast, platform::kPbtApmResumeSuspend},
      {platform::kWmPowerBroadcast, platform::kPbtApmResumeAutomatic},
      {0x0400, 0},                                                   // anything else
  };
  for (const auto& m : messages) w.source->post(m);
  ASSERT_TRUE(w.source->wait_answers(6));
  EXPECT_EQ(w.source->answers(), (std::vector<std::intptr_t>{0, 1, 1, 1, 1, 0}));
  EXPECT_EQ(w.engine->resumes, 2);  // one hand-over per resume message
  EXPECT_TRUE(w.proxy.calls().empty());
  EXPECT_FALSE(w.power.session_end_handled());
}

TEST(PowerEvents, ASecondSpawnStartsNothing) {
  PowerWorld w;
  auto other = std::make_unique<testing::ScriptedPowerSource>();
  EXPECT_FALSE(w.power.spawn_power_event_thread(std::make_shared<FakeEngine>(w.time), std::move(other)));
  w.source->post({platform::kWmPowerBroadcast, platform::kPbtApmResumeSuspend});
  ASSERT_TRUE(w.source->wait_answers(1));
  EXPECT_EQ(w.engine->resumes, 1);  // the first engine stays in the slot
}

TEST(PowerEvents, ASourceThatCannotListenIsLoggedAndTheProgramGoesOn) {
  testing::RecordingLog log;
  testing::FakeSystemProxy proxy;
  platform::VirtualTime time;
  asio::io_context io;
  {
    PowerEvents power(proxy, io.get_executor(), time, log);
    auto s = std::make_unique<testing::ScriptedPowerSource>();
    s->fail_with = "no system bus";
    ASSERT_TRUE(power.spawn_power_event_thread(std::make_shared<FakeEngine>(time), std::move(s)));
  }  // joins the thread
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR power: no system bus"});
}

}  // namespace
}  // namespace tovan::app
