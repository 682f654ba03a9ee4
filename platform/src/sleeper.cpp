/*
 * Provides a thread-blocking sleep and a coroutine sleep, each through one shared instance.
 */
#include "tovan/platform/sleeper.hpp"

#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tovan::platform {

void SystemBlockingSleeper::sleep_for(std::chrono::milliseconds d) {
  if (d > std::chrono::milliseconds::zero()) std::this_thread::sleep_for(d);
}

asio::awaitable<void> SystemSleeper::sleep(std::chrono::milliseconds d) {
  // Zero or negative durations finish without suspending.
  if (d <= std::chrono::milliseconds::zero()) co_return;
  // The timer lives in the coroutine frame, so it outlasts the suspension below; destroying it
  // earlier would cancel the wait.
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

BlockingSleeper& system_blocking_sleeper() {
  static SystemBlockingSleeper sleeper;
  return sleeper;
}

Sleeper& system_sleeper() {
  static SystemSleeper sleeper;
  return sleeper;
}

}  // namespace tovan::platform
