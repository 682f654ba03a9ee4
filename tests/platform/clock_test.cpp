#include <cstdlib>
#include <exception>
#include <memory>
#include <system_error>
#include <ctime>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tovan/platform/clock.hpp"
#include "tovan/platform/fake_clock.hpp"
#include "tovan/platform/sleeper.hpp"

namespace tovan::platform {
namespace {

using namespace std::chrono_literals;

// The time zone the C runtime reads, as the TZ variable gives it.
void set_time_zone(const char* tz) {
#ifdef _WIN32
  ::_putenv_s("TZ", tz);
  ::_tzset();
#else
  ::setenv("TZ", tz, 1);
  ::tzset();
#endif
}

TEST(CivilTime, BreaksUnixTimeDown) {
  struct Case {
    std::int64_t unix;
    LocalTime want;
  };
  const Case cases[] = {
      {0, {1970, 1, 1, 0, 0, 0}},
      {951782400, {2000, 2, 29, 0, 0, 0}},           // leap day of a century leap year
      {1709251199, {2024, 2, 29, 23, 59, 59}},
      {4107542400, {2100, 3, 1, 0, 0, 0}},           // 2100 is not a leap year
      {-1, {1969, 12, 31, 23, 59, 59}},
  };
  for (const auto& c : cases) EXPECT_EQ(civil_time(c.unix), c.want) << c.unix;
}

TEST(LocalTimeStamp, IsNineteenCharactersWithPadding) {
  char out[20];
  format_local_time({2024, 3, 7, 9, 5, 1}, out);
  EXPECT_STREQ(out, "2024-03-07 09:05:01");
  format_local_time({12345, 12, 31, 23, 59, 59}, out);
  EXPECT_EQ(std::string(out).size(), 19u);
}

TEST(SystemClock, LocalTimeFollowsTheTimeZone) {
  set_time_zone("UTC");
  SystemClock clock;
  auto before = clock.unix_seconds();
  auto local = clock.local_time();
  auto after = clock.unix_seconds();
  // The two reads may straddle a second boundary.
  EXPECT_TRUE(local == civil_time(before) || local == civil_time(after));

  set_time_zone("XXX-8");  // eight hours east of UTC
  auto east = clock.local_time();
  auto utc_now = civil_time(clock.unix_seconds() + 8 * 3600);
  EXPECT_EQ(east.hour, utc_now.hour);
  EXPECT_EQ(clock.local_hour(), east.hour);
}

std::chrono::nanoseconds g_boot_reading{0};
std::chrono::nanoseconds scripted_boot_time() { return g_boot_reading; }

TEST(SystemClock, MonotonicIsTheBootTimeIncludingSleep) {
  // A machine that slept an hour: the boot time jumps, and so does the
  // engine's clock, so whatever fell due meanwhile is due now.
  SystemClock clock(&scripted_boot_time);
  g_boot_reading = 5s;
  const auto before = clock.monotonic();
  g_boot_reading = 5s + 1h;
  EXPECT_EQ(clock.monotonic() - before, 1h);

  // The real reader is the clock that includes suspended time: never behind
  // the clock that stops while suspended.
  const auto steady = std::chrono::steady_clock::now().time_since_epoch();
  EXPECT_GE(read_boot_time(), steady);
  EXPECT_GE(SystemClock().monotonic().time_since_epoch(), steady);
}

TEST(VirtualTime, LocalTimeUsesTheOffsetAndMovesWithAdvance) {
  VirtualTime vt(Clock::Wall{} + std::chrono::seconds(1709251199), 8h);
  EXPECT_EQ(vt.local_time(), (LocalTime{2024, 3, 1, 7, 59, 59}));
  asio::io_context io;
  vt.advance(io, 1500ms);
  EXPECT_EQ(vt.local_time(), (LocalTime{2024, 3, 1, 8, 0, 0}));
  EXPECT_EQ(vt.local_hour(), 8);
  vt.jump_wall(-3600s);
  EXPECT_EQ(vt.local_hour(), 7);
}

// A loop that sleeps 5 s and notes the virtual monotonic time after each wake.
asio::awaitable<void> ticker(VirtualTime& vt, std::vector<Clock::Monotonic>& seen, int n) {
  for (int i = 0; i < n; ++i) {
    co_await vt.sleep(5s);
    seen.push_back(vt.monotonic());
  }
}

TEST(VirtualTime, SleepersWakeAtTheirDeadlinesInOrder) {
  asio::io_context io;
  VirtualTime vt;
  const auto t0 = vt.monotonic();
  std::vector<Clock::Monotonic> a, b;
  asio::co_spawn(io, ticker(vt, a, 10), asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await vt.sleep(7s);
        b.push_back(vt.monotonic());
      },
      asio::detached);

  vt.advance(io, 4999ms);
  EXPECT_TRUE(a.empty());
  vt.advance(io, 11001ms);  // to 16 s: the ticker wakes at 5, 10 and 15, the other at 7
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0] - t0, 5s);
  EXPECT_EQ(a[1] - t0, 10s);
  EXPECT_EQ(a[2] - t0, 15s);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0] - t0, 7s);
  EXPECT_EQ(vt.monotonic() - t0, 16s);
  EXPECT_EQ(vt.pending(), 1u);
  Clock::Monotonic next;
  ASSERT_TRUE(vt.next_deadline(next));
  EXPECT_EQ(next - t0, 20s);
}

TEST(VirtualTime, ZeroSleepDoesNotWait) {
  asio::io_context io;
  VirtualTime vt;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await vt.sleep(0ms);
        done = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(done);
  EXPECT_EQ(vt.pending(), 0u);
}

TEST(VirtualTime, AbandonedSleepIsForgotten) {
  VirtualTime vt;
  {
    asio::io_context io;
    std::vector<Clock::Monotonic> seen;
    asio::co_spawn(io, ticker(vt, seen, 1), asio::detached);
    io.poll();
    EXPECT_EQ(vt.pending(), 1u);
  }
  EXPECT_EQ(vt.pending(), 0u);
}

asio::awaitable<void> ticker_holding([[maybe_unused]] std::shared_ptr<int> keep, VirtualTime& vt,
                                     std::vector<Clock::Monotonic>& seen) {
  co_await ticker(vt, seen, 3);
}

// What a test leaves asleep at its end is cancelled, not dropped: the
// sleepers unwind and let go of what they hold; the clock does not move.
TEST(VirtualTime, CancelledSleepersUnwindAndLetGo) {
  asio::io_context io;
  VirtualTime vt;
  const auto t0 = vt.monotonic();
  auto held = std::make_shared<int>(7);
  std::vector<Clock::Monotonic> seen;
  std::exception_ptr ended;
  asio::co_spawn(io, ticker_holding(held, vt, seen), [&ended](std::exception_ptr e) { ended = e; });
  asio::co_spawn(io, ticker(vt, seen, 1), asio::detached);
  io.poll();
  EXPECT_EQ(held.use_count(), 2);
  EXPECT_EQ(vt.cancel_pending(), 2u);
  EXPECT_EQ(vt.pending(), 0u);
  io.restart();
  io.poll();
  EXPECT_EQ(held.use_count(), 1);
  ASSERT_TRUE(ended);
  try {
    std::rethrow_exception(ended);
  } catch (const std::system_error& err) {
    EXPECT_EQ(err.code(), asio::error::operation_aborted);
  }
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(vt.monotonic(), t0);
  EXPECT_EQ(vt.cancel_pending(), 0u);
}

TEST(SystemSleeper, WaitsOnTheRealClock) {
  asio::io_context io;
  SystemSleeper sleeper;
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(io, sleeper.sleep(20ms), asio::detached);
  io.run();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

}  // namespace
}  // namespace tovan::platform

namespace tovan::platform {
namespace {

TEST(VirtualTime, MayGoBeforeTheIoContextThatHoldsItsSleepers) {
  asio::io_context io;
  auto vt = std::make_unique<VirtualTime>();
  std::vector<Clock::Monotonic> seen;
  asio::co_spawn(io, ticker(*vt, seen, 1), asio::detached);
  io.poll();
  vt.reset();  // the sleeping coroutine is destroyed with io afterwards
}

}  // namespace
}  // namespace tovan::platform
