#pragma once
// The blocking pool: where pipe calls, service control, elevation, HTTP
// transfers and file hashing run, off the engine's io_context. It is
// injected, so tests run its work inline or drain it in virtual time.

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace tovan::app::runtime {

class BlockingPool {
 public:
  virtual ~BlockingPool() = default;
  // Runs `job` some time later, on a thread that may block.
  virtual void post(std::function<void()> job) = 0;
};

// A few real threads.
class ThreadBlockingPool final : public BlockingPool {
 public:
  explicit ThreadBlockingPool(std::size_t threads) : pool_(threads) {}
  ~ThreadBlockingPool() override { pool_.join(); }
  void post(std::function<void()> job) override { asio::post(pool_, std::move(job)); }

 private:
  asio::thread_pool pool_;
};

// Runs each job at once on the posting thread.
class InlineBlockingPool final : public BlockingPool {
 public:
  void post(std::function<void()> job) override { job(); }
};

// Keeps jobs until `drain` runs them, so a test decides when blocking work
// finishes relative to everything else.
class QueuedBlockingPool final : public BlockingPool {
 public:
  void post(std::function<void()> job) override {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  // Runs the queued jobs, and those they queue, in order; returns how many.
  std::size_t drain() {
    std::size_t n = 0;
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(mu_);
        if (jobs_.empty()) return n;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
      ++n;
    }
  }
  std::size_t queued() {
    std::lock_guard lock(mu_);
    return jobs_.size();
  }

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
};

// Runs `f` on the pool and resumes the awaiting coroutine on its own
// executor with f's result; an exception thrown by `f` is rethrown there.
// The job runs to its end even when the awaiting coroutine is gone.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  auto initiate = [&pool](auto handler, F fn) {
    using Handler = decltype(handler);
    struct Shared {
      Handler handler;
      F fn;
      asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
    };
    auto ex = asio::get_associated_executor(handler);
    auto shared = std::make_shared<Shared>(Shared{std::move(handler), std::move(fn), asio::make_work_guard(ex)});
    pool.post([shared] {
      std::exception_ptr error;
      Slot out{};
      try {
        if constexpr (std::is_void_v<R>) {
          shared->fn();
        } else {
          out.emplace(shared->fn());
        }
      } catch (...) {
        error = std::current_exception();
      }
      auto done_ex = shared->work.get_executor();
      asio::post(done_ex, [shared, error, out = std::move(out)]() mutable {
        shared->work.reset();
        std::move(shared->handler)(error, std::move(out));
      });
    });
  };
  auto out = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Slot)>(
      initiate, asio::use_awaitable, std::move(f));
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

}  // namespace tovan::app::runtime
