// The engine behind the power-events handler: session end stops a running
// core through the helper, and resume runs the handler as an engine task.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "../support/engine_world.hpp"
#include "tovan/app/power/engine_power_port.hpp"

namespace tovan::app {
namespace {

using testing::EngineWorld;

// Counts exact matches only; a longer call that merely contains the text is not counted.
int count(const std::vector<std::string>& calls, const std::string& what) {
  return static_cast<int>(std::count(calls.begin(), calls.end(), what));
}

TEST(EnginePowerPort, SessionEndRestoresTheProxyAndStopsOnlyARunningCore) {
  // Each round builds a new world, so the counts below start from zero.
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running ? "core running" : "no core");
    EngineWorld w;
    auto e = w.build();
    if (running) {
      auto client = w.controllers.client;
      // A stored controller is all that sets the running case apart from the other.
      w.rt.run(e->state.with([&](EngineState& s) { s.connection.controller = client; }));
    }
    auto port = std::make_shared<EnginePowerPort>(e, [](std::shared_ptr<Engine>) -> asio::awaitable<void> {
      co_return;
    });
    PowerEvents events(w.system_proxy, w.rt.io.get_executor(), w.rt.time, w.log);
    w.rt.run(events.stop_on_session_end(port));
    // The proxy is restored in both rounds, while the helper gets its stop call only in the round
    // with a controller.
    EXPECT_EQ(w.system_proxy.count("restore"), 1);
    EXPECT_EQ(count(w.helper.calls(), "call stop"), running ? 1 : 0);
  }
}

TEST(EnginePowerPort, ResumeRunsTheHandlerOnTheEngineAndKeepsItAlive) {
  EngineWorld w;
  auto e = w.build();
  int resumed = 0;
  bool engine_alive = false;
  // The handler writes to the two locals by reference, so they have to live until the runtime has
  // gone idle.
  auto port = std::make_shared<EnginePowerPort>(
      e, [&](std::shared_ptr<Engine> self) -> asio::awaitable<void> {
        engine_alive = self != nullptr;
        ++resumed;
        co_return;
      });
  port->spawn_on_resume();
  EXPECT_EQ(resumed, 0) << "the handler must not run inside the power thread's call";
  // Only now does the queued handler run, which is why the count was still 0 just before.
  w.rt.run_until_idle();
  EXPECT_EQ(resumed, 1);
  EXPECT_TRUE(engine_alive);
}

}  // namespace
}  // namespace tovan::app
