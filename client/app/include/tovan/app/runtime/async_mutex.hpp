#pragma once
// The engine's locks: asynchronous, first come first served, with try_lock.
// A waiting coroutine yields to the runtime instead of blocking a thread.

#include <chrono>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "tovan/app/runtime/wait_queue.hpp"

namespace tovan::app::runtime {

class AsyncMutex {
 public:
  // Owns the lock until destroyed or `unlock`ed; movable, so it may be held
  // across waits (the operation lock is).
  class Guard {
   public:
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    void unlock() {
      if (m_ != nullptr) std::exchange(m_, nullptr)->unlock();
    }
    bool owns_lock() const { return m_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock behind every earlier waiter. A cancelled wait throws
  // std::system_error (operation_aborted) and leaves the queue.
  asio::awaitable<Guard> lock() {
    co_await queue_.wait([this] { return take(); });
    co_return Guard(this);
  }

  // The lock when it is free and nobody waits for it; nothing otherwise.
  std::optional<Guard> try_lock() {
    if (queue_.locked([this] { return take(); })) return Guard(this);
    return std::nullopt;
  }

  bool is_locked() {
    return queue_.locked([this] { return held_; });
  }
  std::size_t waiting() { return queue_.parked(); }

 private:
  bool take() {
    if (held_) return false;
    held_ = true;
    return true;
  }
  // The lock passes straight to the first waiter, so nobody can barge in
  // between a release and that waiter's resumption.
  void unlock() {
    queue_.release([this] { held_ = false; });
  }

  WaitQueue queue_;
  bool held_ = false;
};

template <typename T>
struct IsAwaitable : std::false_type {};
template <typename T>
struct IsAwaitable<asio::awaitable<T>> : std::true_type {};

// GCC 12 takes the coroutine frame's own operator delete for a mismatch
// when it inlines the frame's destruction (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// A value behind an AsyncMutex that is reached only inside `with`: an
// ordinary function run while the lock is held. A function cannot wait, so
// the lock cannot be held across a wait on the pipe, the network or the
// blocking pool, and nobody can wait for another lock while holding it.
template <typename T>
class Guarded {
 public:
  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  template <typename F>
  asio::awaitable<std::invoke_result_t<F&, T&>> with(F f) {
    using R = std::invoke_result_t<F&, T&>;
    static_assert(!IsAwaitable<std::decay_t<R>>::value,
                  "the state lock must not be held across a wait; copy what you need and return");
    auto guard = co_await mu_.lock();
    const HoldTimer timer(observer_);
    if constexpr (std::is_void_v<R>) {
      f(value_);
    } else {
      co_return f(value_);
    }
  }

  // Runs `f` only when the lock is free at once; false when it was not.
  template <typename F>
  bool try_with(F f) {
    static_assert(!IsAwaitable<std::decay_t<std::invoke_result_t<F&, T&>>>::value);
    auto guard = mu_.try_lock();
    if (!guard) return false;
    const HoldTimer timer(observer_);
    f(value_);
    return true;
  }

  AsyncMutex& mutex() { return mu_; }

  // Told the length of every hold, while the lock is still held; set before
  // the value is shared (the benches that measure the lock use it).
  using HoldObserver = std::function<void(std::chrono::steady_clock::duration)>;
  void observe_holds(HoldObserver observer) { observer_ = std::move(observer); }

 private:
  // Times one hold when an observer is set; costs a test of a pointer otherwise.
  class HoldTimer {
   public:
    explicit HoldTimer(const HoldObserver& observer)
        : observer_(observer ? &observer : nullptr),
          start_(observer_ != nullptr ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{}) {}
    HoldTimer(const HoldTimer&) = delete;
    HoldTimer& operator=(const HoldTimer&) = delete;
    ~HoldTimer() {
      if (observer_ != nullptr) (*observer_)(std::chrono::steady_clock::now() - start_);
    }

   private:
    const HoldObserver* observer_;
    std::chrono::steady_clock::time_point start_;
  };

  HoldObserver observer_;
  AsyncMutex mu_;
  T value_;
};

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace tovan::app::runtime
