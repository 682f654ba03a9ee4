#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <asio/io_context.hpp>

#include "tovan/platform/clock.hpp"
#include "tovan/platform/sleeper.hpp"

namespace tovan::platform {

// A Clock and both sleepers on one virtual time line that only `advance`
// (and a blocking sleep) moves. Sleeping coroutines wake in deadline order,
// each seeing the clock at exactly its own deadline, so loops and back-offs
// run instantly in tests. A sleep whose awaiting operation is cancelled ends
// with operation_aborted, as a real timer's does.
//
// Local time is the wall time shifted by a fixed offset (no time-zone rules).
class VirtualTime final : public Clock, public Sleeper, public BlockingSleeper {
 public:
  // Wall time starts at `wall_start`; monotonic time at an arbitrary origin.
  explicit VirtualTime(Wall wall_start = Wall{} + std::chrono::hours(24 * 365 * 50),
                       std::chrono::seconds utc_offset = std::chrono::seconds(0));
  ~VirtualTime() override;

  Monotonic monotonic() const override { return mono_; }
  Wall wall() const override { return wall_; }
  LocalTime local_time() const override;

  asio::awaitable<void> sleep(std::chrono::milliseconds d) override;

  // A blocking sleep moves the clocks by `d` at once and is noted in
  // `blocking_sleeps`; asynchronous sleepers are not woken by it (nothing
  // runs their io_context meanwhile), the next `advance` wakes them.
  void sleep_for(std::chrono::milliseconds d) override;
  const std::vector<std::chrono::milliseconds>& blocking_sleeps() const { return blocking_; }
  void clear_blocking_sleeps() { blocking_.clear(); }

  // Moves time forward by `d`, running `io` until idle at every deadline
  // passed on the way and at the end. Sleepers that are due wake in order;
  // a sleep begun during the advance wakes within it when it falls due.
  void advance(asio::io_context& io, std::chrono::milliseconds d);
  // The same with the caller's way of running until idle (for a runtime
  // that also drains a blocking pool).
  void advance(std::chrono::milliseconds d, const std::function<void()>& settle);
  // Moves the clocks without waking anyone (for code that only reads time).
  void set_wall(Wall w) { wall_ = w; }
  void set_utc_offset(std::chrono::seconds off) { offset_ = off; }
  // A jump of the wall clock alone, as when the user sets the system time.
  void jump_wall(std::chrono::seconds d) { wall_ += d; }

  // Ends every pending sleep with operation_aborted, as a cancellation of
  // its awaiting operation would; the sleepers unwind the next time their
  // io_context runs. Gives how many there were.
  std::size_t cancel_pending();

  // Sleeps not yet woken.
  std::size_t pending() const { return waiters_->size(); }
  // Deadline of the earliest pending sleep, if any.
  bool next_deadline(Monotonic& out) const;

 private:
  struct Waiter;
  using Waiters = std::multimap<Monotonic, std::shared_ptr<Waiter>>;
  void move_to(Monotonic t);

  std::vector<std::chrono::milliseconds> blocking_;
  Monotonic mono_;
  Wall wall_;
  std::chrono::seconds offset_;
  // Shared so that a sleep whose coroutine outlives this object (its
  // io_context destroyed later) can still tell it is gone.
  std::shared_ptr<Waiters> waiters_ = std::make_shared<Waiters>();
};

// Breaks a Unix time down as UTC (proleptic Gregorian calendar).
LocalTime civil_time(std::int64_t unix_seconds);

}  // namespace tovan::platform
