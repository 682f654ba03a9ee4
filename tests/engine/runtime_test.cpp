/*
 * Exercises the coroutine parts the engine is built on: a fair lock and the guarded value over it,
 * virtual clocks, a wake signal with one permit, blocking pools and a set of tasks that can be
 * stopped together. Most tests use VirtualRuntime, where the test drives the loop and moves the
 * time itself, so the order of events is exact. Two tests use real threads, to check where work
 * resumes and that a stopped runtime drains. Cancellation runs through many of them: a cancelled
 * wait has to leave its queue, timer or permit as if it had not been there.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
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
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "../support/eventually.hpp"
#include "../support/virtual_runtime.hpp"
#include "tovan/app/runtime/async_mutex.hpp"
#include "tovan/app/runtime/blocking_pool.hpp"
#include "tovan/app/runtime/task_set.hpp"
#include "tovan/app/runtime/wake_signal.hpp"

namespace tovan::app::runtime {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::VirtualRuntime;

// Asio reports cancellation as a system_error with operation_aborted, and an exception_ptr can be
// looked into only by throwing it again. Null, meaning a normal end, and any other exception give
// false.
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
  // The guard lives in the coroutine frame, so the lock is released when the coroutine ends or is
  // cancelled. The name is taken by value because the body may start after the caller's temporary
  // string is gone.
  auto g = co_await m.lock();
  order.push_back(name);
  co_await rt.time.sleep(hold);
}

TEST(AsyncMutex, WaitersGetTheLockFirstComeFirstServed) {
  VirtualRuntime rt;
  AsyncMutex m;
  std::vector<std::string> order;
  // Spawn order is queue order: a gets the lock at once and b, c and d wait, hence the count of 3.
  for (const char* name : {"a", "b", "c", "d"}) rt.spawn(take_and_note(m, rt, order, name, 1s));
  rt.run_until_idle();
  EXPECT_EQ(order, std::vector<std::string>{"a"});
  EXPECT_EQ(m.waiting(), 3u);
  // A late try_lock never jumps the queue, even at the instant of a hand-over.
  rt.advance(1s);
  EXPECT_FALSE(m.try_lock());
  // With the second already passed this makes 4 s, one for each of the four holders.
  rt.advance(3s);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_FALSE(m.is_locked());
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_FALSE(m.try_lock());
  g->unlock();
  // The guard returned here is a temporary and lets go at the end of the statement.
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueAndTheNextOneGetsTheLock) {
  VirtualRuntime rt;
  AsyncMutex m;
  // The test itself holds the lock, so both coroutines below have to queue, with the one to be
  // cancelled in front.
  auto held = m.try_lock();
  std::vector<std::string> order;
  asio::cancellation_signal cancel;
  bool aborted = false;
  // Spawned through asio directly because the completion handler has to carry the cancellation
  // slot.
  asio::co_spawn(rt.io, take_and_note(m, rt, order, "cancelled", 0s),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { aborted = is_aborted(e); }));
  rt.spawn(take_and_note(m, rt, order, "next", 0s));
  rt.run_until_idle();
  EXPECT_EQ(m.waiting(), 2u);
  cancel.emit(asio::cancellation_type::terminal);
  // The waiter leaves the queue and reports its end in handlers, which need the loop to run after
  // the signal.
  rt.run_until_idle();
  EXPECT_TRUE(aborted);
  EXPECT_EQ(m.waiting(), 1u);
  // Had the cancelled waiter stayed at the head of the queue, this release would hand it the lock
  // and "next" would not run.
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
    // The operator cancels the side that loses, and the index names the winner: 0 for the lock, 1
    // for the sleep.
    auto r = co_await (m.lock() || rt.time.sleep(2s));
    co_return static_cast<int>(r.index());
  };
  auto raced = rt.spawn(race());
  rt.wait_for(*raced);
  EXPECT_EQ(raced->get(), 1);  // the sleep won
  EXPECT_EQ(m.waiting(), 0u);
  held.reset();
  // A waiter left over from the lost race would have been given the lock by the release above.
  EXPECT_FALSE(m.is_locked());
}

TEST(Guarded, RunsFunctionsUnderTheLockAndTryWithSkipsWhenTaken) {
  VirtualRuntime rt;
  Guarded<int> value(1);
  EXPECT_EQ(rt.run(value.with([](int& v) { return v += 1; })), 2);
  auto held = value.mutex().try_lock();
  // try_with answers false instead of waiting, which lets callers that cannot suspend use it.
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
  // The sleep is registered once its coroutine has run up to the wait, so the loop is driven
  // before the count is read.
  EXPECT_EQ(rt.time.pending(), 1u);
  cancel.emit(asio::cancellation_type::terminal);
  rt.run_until_idle();
  EXPECT_TRUE(done);
  EXPECT_TRUE(is_aborted(error));
  // Cancelling has to remove the entry at once and not leave it until its 10 s are over.
  EXPECT_EQ(rt.time.pending(), 0u);
}

TEST(VirtualTime, BlockingSleepMovesTheClocksAndIsNoted) {
  platform::VirtualTime vt;
  const auto t0 = vt.monotonic();
  const auto w0 = vt.wall();
  // A blocking sleep on the virtual clock moves both clocks by the same amount, and even a sleep
  // of zero is noted.
  vt.sleep_for(250ms);
  vt.sleep_for(0ms);
  EXPECT_EQ(vt.monotonic() - t0, 250ms);
  EXPECT_EQ(vt.wall() - w0, 250ms);
  EXPECT_EQ(vt.blocking_sleeps(), (std::vector<std::chrono::milliseconds>{250ms, 0ms}));
}

TEST(WakeSignal, KeepsOnePermitAndWakesTheWaiter) {
  VirtualRuntime rt;
  WakeSignal wake;
  // Nobody waits yet, so the first call stores a permit and the second finds it already there;
  // permits do not add up.
  wake.notify();
  wake.notify();
  auto first = rt.spawn(wake.wait());
  rt.run_until_idle();
  EXPECT_TRUE(first->done);
  EXPECT_FALSE(wake.has_permit());  // two notifications left one permit
  auto parked = rt.spawn(wake.wait());
  rt.run_until_idle();
  EXPECT_FALSE(parked->done);
  // With a waiter parked, the notification goes to that waiter and leaves no permit behind, as the
  // last check shows.
  wake.notify();
  rt.run_until_idle();
  EXPECT_TRUE(parked->done);
  EXPECT_FALSE(wake.has_permit());
}

TEST(WakeSignal, SleepOrWakeWhicheverComesFirst) {
  VirtualRuntime rt;
  WakeSignal wake;
  auto waiter = [&]() -> asio::awaitable<int> {
    // Index 0 means the wake came first, 1 that the sixty seconds ran out.
    auto r = co_await (wake.wait() || rt.time.sleep(60s));
    co_return static_cast<int>(r.index());
  };
  auto first = rt.spawn(waiter());
  // Well short of the 60 s, so only the notification can end this wait.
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
  // The inline pool runs the job within the call, so no queue has to be driven.
  EXPECT_EQ(rt.run(run_blocking(inline_pool, [] { return 41 + 1; })), 42);
  auto queued = rt.spawn(run_blocking(rt.pool, [] { return std::string("done"); }));
  // An io_context that has run out of work stays stopped until it is restarted, and poll() would
  // then return without running anything.
  rt.io.restart();
  rt.io.poll();
  // Polling the loop alone starts the coroutine but not the pool's job, so the job is queued and
  // the caller still waits.
  EXPECT_FALSE(queued->done);
  EXPECT_EQ(rt.pool.queued(), 1u);
  rt.run_until_idle();
  EXPECT_EQ(queued->get(), "done");
  // An exception thrown in the job comes out of the co_await, so a caller handles it like one of
  // its own.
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
        // The job reports the pool thread it ran on. The coroutine then resumes on its own
        // executor, which this test's thread alone is running.
        job_thread = co_await run_blocking(pool, [] { return std::this_thread::get_id(); });
        resumed_thread = std::this_thread::get_id();
      },
      asio::detached);
  io.run();  // the pending job keeps run() from returning early
  EXPECT_NE(job_thread, std::this_thread::get_id());
  EXPECT_EQ(resumed_thread, std::this_thread::get_id());
}

// How each task of a TaskSet ended, by name: "aborted", "done" or what it threw.
struct Endings {
  std::map<std::string, std::string> how;
  // The handler keeps a pointer to this object, so an Endings has to outlive the tasks it watches.
  std::function<void(std::exception_ptr)> of(std::string name) {
    return [this, name](std::exception_ptr e) {
      if (!e) {
        how[name] = "done";
      } else {
        how[name] = is_aborted(e) ? "aborted" : "failed";
      }
    };
  }
};

TEST(TaskSet, StopEndsEachTaskAtItsWaitAndOneAwaitingABlockingJobWhenTheJobIsBack) {
  VirtualRuntime rt;
  auto tasks = std::make_shared<TaskSet>();
  AsyncMutex lock;
  WakeSignal wake;
  Endings endings;
  bool job_ran = false;
  bool after_job = false;
  const auto ex = rt.io.get_executor();
  tasks->spawn(ex, [&]() -> asio::awaitable<void> { co_await rt.time.sleep(std::chrono::hours(1)); },
               endings.of("sleep"));
  // Started before the lock waiter so that it owns the lock. It keeps the lock across the blocking
  // job, which leaves the other task queued when the stop comes.
  tasks->spawn(
      ex,
      [&]() -> asio::awaitable<void> {
        auto held = co_await lock.lock();
        co_await run_blocking(rt.pool, [&] { job_ran = true; });
        after_job = true;
        co_await rt.time.sleep(1s);
      },
      endings.of("lock holder"));
  tasks->spawn(ex, [&]() -> asio::awaitable<void> { auto g = co_await lock.lock(); }, endings.of("lock waiter"));
  tasks->spawn(ex, [&]() -> asio::awaitable<void> { co_await wake.wait(); }, endings.of("wake"));
  // poll() is used because run_until_idle() would also run the pool's job.
  rt.io.poll();  // the blocking job stays queued
  ASSERT_EQ(tasks->running(), 4u);
  ASSERT_EQ(lock.waiting(), 1u);
  EXPECT_FALSE(tasks->stop_token().stop_requested());

  tasks->stop();
  EXPECT_TRUE(tasks->stop_token().stop_requested());
  // The stop has only requested the cancellations; their handlers run in this second poll.
  rt.io.restart();
  rt.io.poll();
  // The lock holder is missing from the list: its job is still out, so it counts as the one
  // running task.
  EXPECT_EQ(endings.how, (std::map<std::string, std::string>{
                             {"sleep", "aborted"}, {"lock waiter", "aborted"}, {"wake", "aborted"}}));
  EXPECT_EQ(tasks->running(), 1u);
  // The cancelled waiter has left the queue although the lock is still held by the task waiting
  // for its job.
  EXPECT_EQ(lock.waiting(), 0u);
  EXPECT_EQ(rt.time.pending(), 0u);

  // The job is never interrupted: it runs, and its task ends at its next wait.
  rt.run_until_idle();
  EXPECT_TRUE(job_ran);
  // The line after the job did run, so the stop takes effect at the following sleep and not at the
  // await of the job.
  EXPECT_TRUE(after_job);
  EXPECT_EQ(endings.how["lock holder"], "aborted");
  EXPECT_EQ(tasks->running(), 0u);
  // Unwinding the aborted task destroyed its guard, which freed the lock.
  EXPECT_FALSE(lock.is_locked());
  EXPECT_EQ(rt.time.pending(), 0u);

  // A task started once the set is stopped ends at its first wait; one that
  // never waits still finishes.
  bool started = false;
  tasks->spawn(
      ex,
      [&]() -> asio::awaitable<void> {
        started = true;
        co_await rt.time.sleep(1s);
      },
      endings.of("late"));
  tasks->spawn(ex, []() -> asio::awaitable<void> { co_return; }, endings.of("late, no wait"));
  rt.run_until_idle();
  EXPECT_TRUE(started);
  EXPECT_EQ(endings.how["late"], "aborted");
  EXPECT_EQ(endings.how["late, no wait"], "done");
  EXPECT_EQ(rt.time.pending(), 0u);
}

TEST(TaskSet, TasksNotStoppedRunOnAndEachRunsOnAStrandOfItsOwn) {
  VirtualRuntime rt;
  auto tasks = std::make_shared<TaskSet>();
  Endings endings;
  std::vector<asio::any_io_executor> seen;
  for (const char* name : {"a", "b"}) {
    tasks->spawn(
        rt.io.get_executor(),
        [&]() -> asio::awaitable<void> {
          // Noted inside the task, as the executor a task runs on can differ from the one passed
          // to spawn(). One thread runs everything here, so the vector needs no lock.
          seen.push_back(co_await asio::this_coro::executor);
          co_await rt.time.sleep(1s);
        },
        endings.of(name));
  }
  rt.advance(1s);
  EXPECT_EQ(endings.how, (std::map<std::string, std::string>{{"a", "done"}, {"b", "done"}}));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0], seen[1]);
  // The tasks run on neither each other's executor nor the bare one of the io_context.
  EXPECT_NE(seen[0], asio::any_io_executor(rt.io.get_executor()));
  EXPECT_EQ(tasks->running(), 0u);
}

// The program's end in small: runtime threads, real timers and a thread
// pool. Once the set is stopped and the runtime's own work guard dropped,
// run() returns by itself: nothing the tasks started is left counting as
// work, which the io_context's destruction would otherwise wait for.
TEST(TaskSet, StoppedTasksLeaveTheRuntimeWithNoWork) {
  asio::io_context io;
  // Keeps run() from returning in a moment when no handler is pending, and so has to go before the
  // loop can end by itself.
  auto guard = asio::make_work_guard(io);
  ThreadBlockingPool pool(2);
  auto tasks = std::make_shared<TaskSet>();
  AsyncMutex lock;
  WakeSignal wake;
  // Two runtime threads count at the same time, so both counters are atomic.
  std::atomic<int> ended{0};
  std::atomic<int> laps{0};
  constexpr int kTasks = 12;
  for (int i = 0; i < kTasks; ++i) {
    // Twelve tasks in three kinds of four: one waits for a wake on each lap, one gives it, one
    // does neither. The stop therefore finds tasks spread over the lock, the pool, the wake signal
    // and the timer.
    tasks->spawn(
        io.get_executor(),
        [&, i]() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor);
          for (;;) {
            auto held = co_await lock.lock();
            co_await run_blocking(pool, [] { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
            // Released before the wake wait, since the tasks that would give the wake need this
            // lock to get there.
            held.unlock();
            if (i % 3 == 0) co_await wake.wait();
            timer.expires_after(std::chrono::milliseconds(1));
            co_await timer.async_wait(asio::use_awaitable);
            ++laps;
            if (i % 3 == 1) wake.notify();
          }
        },
        [&](std::exception_ptr) { ++ended; });
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) threads.emplace_back([&] { io.run(); });
  // More than 36 laps in total, so the tasks have been through the loop several times before they
  // are stopped.
  ASSERT_TRUE(testing::eventually([&] { return laps > 3 * kTasks; }));

  tasks->stop();
  guard.reset();
  const bool drained = testing::eventually([&] { return io.stopped(); });
  // If the work does not drain, this forces run() to return, so that join() cannot hang and the
  // failure is reported.
  if (!drained) io.stop();
  for (auto& t : threads) t.join();
  EXPECT_TRUE(drained) << tasks->running() << " tasks still running";
  // Each task's end handler ran exactly once.
  EXPECT_EQ(ended, kTasks);
  EXPECT_EQ(tasks->running(), 0u);
  EXPECT_EQ(lock.waiting(), 0u);
  EXPECT_FALSE(lock.is_locked());
}

}  // namespace
}  // namespace tovan::app::runtime
