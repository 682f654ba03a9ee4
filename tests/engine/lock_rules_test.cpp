// Many commands and tasks at once on a multi-threaded io_context with real
// threads in the blocking pool: no deadlock, no lost update, never two
// holders of the operation lock. Meant to run under the sanitizers.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include "../support/engine_world.hpp"
#include "tovan/app/engine/conn_state.hpp"
#include "tovan/app/engine/rules_live.hpp"

namespace tovan::app {
namespace {

using namespace std::chrono_literals;

// One instance is shared by the coroutines running on four threads, so each field is atomic.
// op_holders rises and falls inside the operation lock, and most_op_holders keeps its peak, which
// has to be 1 at the end.
struct Counters {
  std::atomic<int> op_holders{0};
  std::atomic<int> most_op_holders{0};
  std::atomic<int> skipped_ticks{0};
  std::atomic<int> views{0};
  std::atomic<int> finished{0};
};

// Raises the peak without a lock. A failed compare_exchange_weak reloads seen, so the loop ends
// once the stored peak is at least now. Two overlapping holders would give now = 2 and leave a
// peak of 2.
void note_holder(Counters& c) {
  const int now = ++c.op_holders;
  int seen = c.most_op_holders.load();
  while (now > seen && !c.most_op_holders.compare_exchange_weak(seen, now)) {
  }
}

// A step that may reconfigure the core: operation lock first, then short
// state sections around blocking work.
asio::awaitable<void> command(Engine& e, Counters& c) {
  // Held until the coroutine ends, across the blocking work too, so commands run one after
  // another.
  auto op = co_await e.op_lock.lock();
  note_holder(c);
  co_await e.state.with([](EngineState& s) { ++s.connection.generation; });
  auto work = [] { std::this_thread::sleep_for(50us); };
  // No state section is open here, so tasks can take the state lock while a command waits for the
  // pool.
  co_await runtime::run_blocking(e.ports.blocking, work);
  co_await e.state.with([](EngineState& s) { ++s.subscription.refresh_failures; });
  // Must come before op is released at the end of the body; otherwise the next holder could count
  // itself first and show a false peak of 2.
  --c.op_holders;
  ++c.finished;
}

// A background task: state lock only, around blocking work.
asio::awaitable<void> task(Engine& e, Counters& c, int i) {
  // A plain increment: only the state lock keeps parallel tasks from losing one.
  co_await e.state.with([](EngineState& s) { ++s.report.next_at; });
  auto work = [] { return std::this_thread::get_id(); };
  co_await runtime::run_blocking(e.ports.blocking, work);
  co_await e.state.with([](EngineState& s) { ++s.report.followup_at; });
  co_await set_conn_state(e, i % 2 ? ConnState::Connecting : ConnState::Connected);
  // Holds for i = 0, 10, ... 190, so 20 of the 200 tasks take this path.
  if (i % 10 == 0) co_await apply_rules_live(e);
  ++c.finished;
}

// The supervisor's way: skip the tick when the operation lock is busy.
asio::awaitable<void> tick(Engine& e, Counters& c) {
  if (auto op = e.op_lock.try_lock()) {
    note_holder(c);
    co_await e.state.with([](EngineState& s) { ++s.connection.generation; });
    --c.op_holders;
  } else {
    // Counted so that the final generation can be worked out exactly, however many ticks lost the
    // race.
    ++c.skipped_ticks;
  }
  ++c.finished;
}

TEST(LockRules, ManyCommandsAndTasksOnRealThreads) {
  testing::EngineWorld w;
  runtime::ThreadBlockingPool pool(4);
  asio::io_context io;
  EnginePorts ports{w.rt.time, w.rt.time, w.random,      w.log,          pool,        w.app,
                    w.helper,  w.controllers.factory(), w.http, w.local_ports, w.system_proxy,
                    w.autostart, w.network, w.credentials, w.data_protection};
  auto e = build_engine(ports, io.get_executor(), w.data_folder(), w.dir.path);
  Counters c;
  struct AtomicCountingView : testing::TestViewSteps {
    explicit AtomicCountingView(std::atomic<int>& views) : views(views) {}
    asio::awaitable<void> emit_view(Engine&) override {
      ++views;
      co_return;
    }
    std::atomic<int>& views;
  };
  e->steps.view = std::make_shared<AtomicCountingView>(c.views);
  auto client = w.controllers.client;
  w.rt.run(e->state.with([&](EngineState& s) {
    s.connection.controller = client;
    s.connection.running = CoreOptions{"127.0.0.1:41001", "secret", std::nullopt, 17890, true};
  }));

  constexpr int kCommands = 200, kTasks = 200, kTicks = 100;
  // Mixes the three kinds in the queue; ticks stop after the first 100 rounds. Nothing runs before
  // the threads below call io.run().
  for (int i = 0; i < std::max({kCommands, kTasks, kTicks}); ++i) {
    if (i < kCommands) asio::co_spawn(io, command(*e, c), asio::detached);
    if (i < kTasks) asio::co_spawn(io, task(*e, c, i), asio::detached);
    if (i < kTicks) asio::co_spawn(io, tick(*e, c), asio::detached);
  }
  std::vector<std::thread> threads;
  // run() returns once no coroutine is left, so a coroutine stuck on a lock keeps its threads from
  // joining.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&io] { io.run(); });
  // Joining on a separate thread lets the test give up after 60 s instead of hanging with the
  // workers.
  auto joined = std::async(std::launch::async, [&threads] {
    for (auto& t : threads) t.join();
  });
  if (joined.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "deadlock: " << c.finished << " of " << kCommands + kTasks + kTicks << " finished";
    // stop() makes run() return, and the wait for the joins keeps the workers from outliving the
    // locals they use.
    io.stop();
    joined.wait();
    return;
  }

  EXPECT_EQ(c.finished, kCommands + kTasks + kTicks);
  EXPECT_EQ(c.most_op_holders, 1);
  const auto s = w.rt.run(e->state.with([](EngineState& st) {
    return std::tuple{st.connection.generation, st.subscription.refresh_failures, st.report.next_at, st.report.followup_at};
  }));
  // Commands and successful ticks each add one: with 30 skipped ticks, 200 + 100 - 30 = 270.
  EXPECT_EQ(std::get<0>(s), static_cast<std::uint64_t>(kCommands + kTicks - c.skipped_ticks));
  EXPECT_EQ(std::get<1>(s), static_cast<std::uint32_t>(kCommands));
  EXPECT_EQ(std::get<2>(s), kTasks);
  EXPECT_EQ(std::get<3>(s), kTasks);
  EXPECT_EQ(client->calls().size(), static_cast<std::size_t>(kTasks / 10));
  EXPECT_FALSE(e->op_lock.is_locked());
  EXPECT_FALSE(e->state.mutex().is_locked());
}

}  // namespace
}  // namespace tovan::app
