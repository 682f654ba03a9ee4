#pragma once
// The parking place that the async mutex and the wake signal share: waiters
// are resumed first come, first served, and a waiter whose awaiting
// operation is cancelled leaves the queue and ends with operation_aborted.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace tovan::app::runtime {

class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  // Goes on at once when `take()` (run under the queue's lock) says so,
  // otherwise parks until `release` hands this waiter its turn.
  template <typename Take>
  asio::awaitable<void> wait(Take take) {
    {
      std::lock_guard lock(mu_);
      if (take()) co_return;
    }
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
        [this, &take](auto handler) { park(std::move(handler), take); }, asio::use_awaitable);
  }

  // Resumes the first parked waiter; with none, runs `no_waiter()` instead.
  // Both happen under the queue's lock.
  template <typename NoWaiter>
  void release(NoWaiter no_waiter) {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      no_waiter();
      return;
    }
    auto first = std::move(waiters_.front());
    waiters_.pop_front();
    first->resume({});
  }

  // Runs `f` under the queue's lock, for the owner's own small state.
  template <typename F>
  auto locked(F f) {
    std::lock_guard lock(mu_);
    return f();
  }

  std::size_t parked() {
    std::lock_guard lock(mu_);
    return waiters_.size();
  }

 private:
  struct Waiter {
    explicit Waiter(std::uint64_t id) : id(id) {}
    virtual ~Waiter() = default;
    // Posts the completion; the waiter's handler runs on its own executor.
    virtual void resume(std::error_code ec) = 0;
    const std::uint64_t id;
  };

  template <typename Handler>
  struct ParkedWaiter final : Waiter {
    ParkedWaiter(std::uint64_t id, Handler h) : Waiter(id), handler(std::move(h)) {}
    void resume(std::error_code ec) override {
      auto ex = asio::get_associated_executor(handler);
      // The slot is cleared on the waiter's executor, not here: resume may
      // run inside the slot's own cancellation handler.
      asio::post(ex, [h = std::move(handler), ec]() mutable {
        auto slot = asio::get_associated_cancellation_slot(h);
        if (slot.is_connected()) slot.clear();
        std::move(h)(ec);
      });
    }
    Handler handler;
  };

  template <typename Handler, typename Take>
  void park(Handler handler, Take& take) {
    std::lock_guard lock(mu_);
    if (take()) {
      ParkedWaiter<Handler>(0, std::move(handler)).resume({});
      return;
    }
    const std::uint64_t id = ++next_id_;
    auto slot = asio::get_associated_cancellation_slot(handler);
    waiters_.push_back(std::make_unique<ParkedWaiter<Handler>>(id, std::move(handler)));
    if (slot.is_connected()) {
      slot.template emplace<CancelWaiter>(this, id);
    }
  }

  struct CancelWaiter {
    WaitQueue* queue;
    std::uint64_t id;
    void operator()(asio::cancellation_type type) const {
      if ((type & asio::cancellation_type::all) == asio::cancellation_type::none) return;
      queue->cancel(id);
    }
  };

  // A waiter that already got its turn is no longer listed, so a late
  // cancellation finds nothing and the turn stands.
  void cancel(std::uint64_t id) {
    std::lock_guard lock(mu_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if ((*it)->id != id) continue;
      auto w = std::move(*it);
      waiters_.erase(it);
      w->resume(asio::error::operation_aborted);
      return;
    }
  }

  std::mutex mu_;
  std::list<std::unique_ptr<Waiter>> waiters_;
  std::uint64_t next_id_ = 0;
};

}  // namespace tovan::app::runtime
