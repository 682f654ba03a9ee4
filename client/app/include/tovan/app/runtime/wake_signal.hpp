#pragma once
// A one-permit wake-up: `notify` leaves at most one permit, which the next
// `wait` takes at once; with a waiter parked, `notify` wakes the first one.

#include <asio/awaitable.hpp>

#include "tovan/app/runtime/wait_queue.hpp"

namespace tovan::app::runtime {

class WakeSignal {
 public:
  void notify() {
    queue_.release([this] { permit_ = true; });
  }

  // Completes when a permit is there. A cancelled wait throws
  // std::system_error (operation_aborted) and takes no permit.
  asio::awaitable<void> wait() {
    co_await queue_.wait([this] {
      if (!permit_) return false;
      permit_ = false;
      return true;
    });
  }

  bool has_permit() {
    return queue_.locked([this] { return permit_; });
  }

 private:
  WaitQueue queue_;
  bool permit_ = false;
};

}  // namespace tovan::app::runtime
