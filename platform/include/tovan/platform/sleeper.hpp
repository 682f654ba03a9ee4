#pragma once
// Waiting, kept apart from reading the time so that code which only reads a
// Clock does not pull in the asynchronous runtime.

#include <chrono>

#include <asio/awaitable.hpp>

namespace tovan::platform {

// Waits by blocking the calling thread: for the helper program and for work
// that already runs on the blocking pool.
class BlockingSleeper {
 public:
  virtual ~BlockingSleeper() = default;
  // Returns after `d` has passed (at once when `d` is zero or negative).
  virtual void sleep_for(std::chrono::milliseconds d) = 0;
};

// Waits on the monotonic time line of a Clock without blocking a thread.
// Loops `co_await` it instead of arming timers themselves, so tests drive
// them in virtual time.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Completes after `d` has passed (at once when `d` is zero or negative).
  // Runs on the executor of the awaiting coroutine. When the awaiting
  // operation is cancelled it ends by throwing std::system_error with
  // asio::error::operation_aborted, as a real timer does.
  virtual asio::awaitable<void> sleep(std::chrono::milliseconds d) = 0;
};

class SystemBlockingSleeper final : public BlockingSleeper {
 public:
  void sleep_for(std::chrono::milliseconds d) override;
};

// Real waiting on an asio timer.
class SystemSleeper final : public Sleeper {
 public:
  asio::awaitable<void> sleep(std::chrono::milliseconds d) override;
};

BlockingSleeper& system_blocking_sleeper();
Sleeper& system_sleeper();

}  // namespace tovan::platform
