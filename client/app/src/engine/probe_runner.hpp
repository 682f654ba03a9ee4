#pragma once
// Runs probe tasks side by side and hands their results over one at a time
// in the order they finish. A caller that stops early just stops asking: the
// probes still running end on their own and their results are dropped.

#include <cstddef>
#include <deque>
#include <memory>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>

#include "tovan/app/runtime/wake_signal.hpp"

namespace tovan::app {

template <typename R>
class ProbeRunner {
 public:
  explicit ProbeRunner(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // `failed` stands in for the result when the probe throws.
  void start(asio::awaitable<R> probe, R failed) {
    ++running_;
    asio::co_spawn(executor_, collect(shared_, std::move(probe), std::move(failed)), [](std::exception_ptr) {});
  }

  std::size_t running() const { return running_; }

  // The next finished result; only while running() > 0.
  asio::awaitable<R> next() {
    while (shared_->done.empty()) co_await shared_->wake.wait();
    R r = std::move(shared_->done.front());
    shared_->done.pop_front();
    --running_;
    co_return r;
  }

 private:
  struct Shared {
    std::deque<R> done;
    runtime::WakeSignal wake;
  };

  static asio::awaitable<void> collect(std::shared_ptr<Shared> shared, asio::awaitable<R> probe, R failed) {
    try {
      R r = co_await std::move(probe);
      shared->done.push_back(std::move(r));
    } catch (const std::exception&) {
      shared->done.push_back(std::move(failed));
    }
    shared->wake.notify();
  }

  asio::any_io_executor executor_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::size_t running_ = 0;
};

}  // namespace tovan::app
