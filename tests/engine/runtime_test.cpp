#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "../support/virtual_runtime.hpp"
#include "tovan/app/runtime/async_mutex.hpp"
#include "tovan/app/runtime/blocking_pool.hpp"
#include "tovan/app/runtime/wake_signal.hpp"

namespace tovan::app::runtime {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::VirtualRuntime;

bool is_aborted(const std::exception_ptr& e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

// Takes the lock, notes its name, holds the lock for `hold` of virtual time.
asio::awaitable<void> take_and_note(AsyncMutex& m, VirtualRuntime& rt, std::vector<std::string>& order,
                                    std::string name, std::chrono::milliseconds hold) {
  auto g = co_await m.lock();
  order.push_back(name);
  co_await rt.time.sleep(hold);
}

TEST(AsyncMutex, WaitersGetTheLockFirstComeFirstServed) {
  VirtualRuntime rt;
  AsyncMutex m;
  std::vector<std::string> order;
  for (const char* name : {"a", "b", "c", "d"}) rt.spawn(take_and_note(m, rt, order, name, 1s));
  rt.run_until_idle();
  EXPECT_EQ(order, std::vector<std::string>{"a"});
  EXPECT_EQ(m.waiting(), 3u);
  // A late try_lock never jumps the queue, even at the instant of a hand-over.
  rt.advance(1s);
  EXPECT_FALSE(m.try_lock());
  rt.advance(3s);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_FALSE(m.is_locked());
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_FALSE(m.try_lock());
  g->unlock();
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueAndTheNextOneGetsTheLock) {
  VirtualRuntime rt;
  AsyncMutex m;
  auto held = m.try_lock();
  std::vector<std::string> order;
  asio::cancellation_signal cancel;
  bool aborted = false;
  asio::co_spawn(rt.io, take_and_note(m, rt, order, "cancelled", 0s),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { aborted = is_aborted(e); }));
  rt.spawn(take_and_note(m, rt, order, "next", 0s));
  rt.run_until_idle();
  EXPECT_EQ(m.waiting(), 2u);
  cancel.emit(asio::cancellation_type::terminal);
  rt.run_until_idle();
  EXPECT_TRUE(aborted);
  EXPECT_EQ(m.waiting(), 1u);
  held.reset();
  rt.run_until_idle();
  EXPECT_EQ(order, std::vector<std::string>{"next"});
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, LockRacedAgainstATimeoutGivesUpCleanly) {
  VirtualRuntime rt;
  AsyncMutex m;
  auto held = m.try_lock();
  // Named, so the closure outlives the coroutine that refers to it.
  auto race = [&]() -> asio::awaitable<int> {
    auto r = co_await (m.lock() || rt.time.sleep(2s));
    co_return static_cast<int>(r.index());
  };
  auto raced = rt.spawn(race());
  rt.wait_for(*raced);
  EXPECT_EQ(raced->get(), 1);  // the sleep won
  EXPECT_EQ(m.waiting(), 0u);
  held.reset();
  EXPECT_FALSE(m.is_locked());
}

TEST(Guarded, RunsFunctionsUnderTheLockAndTryWithSkipsWhenTaken) {
  VirtualRuntime rt;
  Guarded<int> value(1);
  EXPECT_EQ(rt.run(value.with([](int& v) { return v += 1; })), 2);
  auto held = value.mutex().try_lock();
  EXPECT_FALSE(value.try_with([](int& v) { v = 100; }));
  held.reset();
  EXPECT_TRUE(value.try_with([](int& v) { v = 7; }));
  EXPECT_EQ(rt.run(value.with([](int& v) { return v; })), 7);
}

TEST(VirtualTime, CancelledSleepEndsAbortedAndIsForgotten) {
  VirtualRuntime rt;
  asio::cancellation_signal cancel;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(rt.io, rt.time.sleep(10s), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   done = true;
                   error = e;
                 }));
  rt.run_until_idle();
  EXPECT_EQ(rt.time.pending(), 1u);
  cancel.emit(asio::cancellation_type::terminal);
  rt.run_until_idle();
  EXPECT_TRUE(done);
  EXPECT_TRUE(is_aborted(error));
  EXPECT_EQ(rt.time.pending(), 0u);
}

TEST(VirtualTime, BlockingSleepMovesTheClocksAndIsNoted) {
  platform::VirtualTime vt;
  const auto t0 = vt.monotonic();
  const auto w0 = vt.wall();
  vt.sleep_for(250ms);
  vt.sleep_for(0ms);
  EXPECT_EQ(vt.monotonic() - t0, 250ms);
  EXPECT_EQ(vt.wall() - w0, 250ms);
  EXPECT_EQ(vt.blocking_sleeps(), (std::vector<std::chrono::milliseconds>{250ms, 0ms}));
}

TEST(WakeSignal, KeepsOnePermitAndWakesTheWaiter) {
  VirtualRuntime rt;
  WakeSignal wake;
  wake.notify();
  wake.notify();
  auto first = rt.spawn(wake.wait());
  rt.run_until_idle();
  EXPECT_TRUE(first->done);
  EXPECT_FALSE(wake.has_permit());  // two notifications left one permit
  auto parked = rt.spawn(wake.wait());
  rt.run_until_idle();
  EXPECT_FALSE(parked->done);
  wake.notify();
  rt.run_until_idle();
  EXPECT_TRUE(parked->done);
  EXPECT_FALSE(wake.has_permit());
}

TEST(WakeSignal, SleepOrWakeWhicheverComesFirst) {
  VirtualRuntime rt;
  WakeSignal wake;
  auto waiter = [&]() -> asio::awaitable<int> {
    auto r = co_await (wake.wait() || rt.time.sleep(60s));
    co_return static_cast<int>(r.index());
  };
  auto first = rt.spawn(waiter());
  rt.advance(5s);
  wake.notify();
  rt.run_until_idle();
  EXPECT_EQ(first->get(), 0);
  EXPECT_EQ(rt.time.pending(), 0u);  // the losing sleep was cancelled
  auto second = rt.spawn(waiter());
  rt.advance(60s);
  EXPECT_EQ(second->get(), 1);
  EXPECT_FALSE(wake.has_permit());  // the cancelled wait took nothing
  wake.notify();
  EXPECT_TRUE(wake.has_permit());
}

TEST(RunBlocking, InlineAndQueuedPoolsGiveResultsAndErrors) {
  VirtualRuntime rt;
  InlineBlockingPool inline_pool;
  EXPECT_EQ(rt.run(run_blocking(inline_pool, [] { return 41 + 1; })), 42);
  auto queued = rt.spawn(run_blocking(rt.pool, [] { return std::string("done"); }));
  rt.io.restart();
  rt.io.poll();
  EXPECT_FALSE(queued->done);
  EXPECT_EQ(rt.pool.queued(), 1u);
  rt.run_until_idle();
  EXPECT_EQ(queued->get(), "done");
  EXPECT_THROW(rt.run(run_blocking(rt.pool, []() -> int { throw std::runtime_error("pipe gone"); })),
               std::runtime_error);
  bool ran = false;
  rt.run(run_blocking(rt.pool, [&] { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST(RunBlocking, ThreadPoolWorkResumesOnTheCallersThread) {
  asio::io_context io;
  ThreadBlockingPool pool(2);
  std::thread::id job_thread, resumed_thread;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        job_thread = co_await run_blocking(pool, [] { return std::this_thread::get_id(); });
        resumed_thread = std::this_thread::get_id();
      },
      asio::detached);
  io.run();  // the pending job keeps run() from returning early
  EXPECT_NE(job_thread, std::this_thread::get_id());
  EXPECT_EQ(resumed_thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace tovan::app::runtime
