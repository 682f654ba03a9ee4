#pragma once
// Runs coroutines on an io_context of their own in virtual time: blocking
// work is queued and drained with the io_context, so "until idle" means
// nothing is left to do until the next virtual deadline. A ten-minute
// scenario runs in milliseconds and exactly.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "tovan/app/runtime/blocking_pool.hpp"
#include "tovan/platform/fake_clock.hpp"

namespace tovan::testing {

// The outcome of a spawned coroutine, filled when it ends.
template <typename T>
struct Spawned {
  bool done = false;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;

  // The value, rethrowing what the coroutine threw; throws when it has not ended.
  decltype(auto) get() {
    if (!done) throw std::logic_error("coroutine has not finished");
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return (*value);
  }
};

class VirtualRuntime {
 public:
  asio::io_context io;
  platform::VirtualTime time;
  app::runtime::QueuedBlockingPool pool;

  // Runs ready handlers and queued blocking jobs until neither is left.
  void run_until_idle() {
    for (;;) {
      io.restart();
      const std::size_t handlers = io.poll();
      const std::size_t jobs = pool.drain();
      if (handlers == 0 && jobs == 0) return;
    }
  }

  // Cancels what is still asleep and lets it unwind, so that coroutines
  // parked at the end of a test let go of what they hold (an engine they
  // keep alive, a probe they wait for) while everything they reach still
  // exists: a fixture calls this first thing in its destructor. Coroutines
  // that go back to sleep meanwhile are cancelled again, a bounded number
  // of times.
  void shut_down() {
    run_until_idle();
    for (int round = 0; round < 100 && time.cancel_pending() > 0; ++round) run_until_idle();
  }

  // Moves virtual time forward by `d`, waking sleepers at their deadlines.
  void advance(std::chrono::milliseconds d) {
    time.advance(d, [this] { run_until_idle(); });
  }

  template <typename T>
  std::shared_ptr<Spawned<T>> spawn(asio::awaitable<T> a) {
    auto out = std::make_shared<Spawned<T>>();
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(io, std::move(a), [out](std::exception_ptr e) {
        out->done = true;
        out->error = e;
      });
    } else {
      asio::co_spawn(io, std::move(a), [out](std::exception_ptr e, T v) {
        out->done = true;
        out->error = e;
        if (!e) out->value.emplace(std::move(v));
      });
    }
    return out;
  }

  // Runs `a` to its end, moving virtual time from deadline to deadline for
  // at most `limit`; throws when it has not ended by then.
  template <typename T>
  T run(asio::awaitable<T> a, std::chrono::milliseconds limit = std::chrono::hours(24)) {
    auto out = spawn(std::move(a));
    wait_for(*out, limit);
    return out->get();
  }

  // Moves virtual time until `s` has ended, for at most `limit`.
  template <typename T>
  void wait_for(const Spawned<T>& s, std::chrono::milliseconds limit = std::chrono::hours(24)) {
    const auto end = time.monotonic() + limit;
    run_until_idle();
    while (!s.done) {
      platform::Clock::Monotonic next;
      if (!time.next_deadline(next) || next > end)
        throw std::runtime_error("coroutine still waiting with nothing left to wake it");
      advance(std::chrono::ceil<std::chrono::milliseconds>(next - time.monotonic()));
    }
  }
};

}  // namespace tovan::testing
