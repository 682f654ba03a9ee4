#pragma once
// The tasks started for an engine, so that the program's end can stop them
// all. Each task runs on a strand of its own: its cancellation slot is only
// touched there, so stop() may cancel it from any thread. A cancelled task
// ends at its next wait: a timer, a lock or a wake signal gives up at once,
// a blocking job is let finish and the task ends when it is back.

#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

namespace tovan::app::runtime {

class TaskSet : public std::enable_shared_from_this<TaskSet> {
 public:
  // Starts `task` (what co_spawn takes: an awaitable or a function making
  // one) on a new strand of `executor`; `done(std::exception_ptr)` gets what
  // escaped it, on that strand. A task started after stop() is cancelled
  // at its first wait.
  template <typename Task, typename Done>
  void spawn(const asio::any_io_executor& executor, Task task, Done done) {
    auto entry = std::make_shared<Entry>(asio::make_strand(executor));
    {
      std::lock_guard lock(mu_);
      std::erase_if(entries_, [](const std::weak_ptr<Entry>& w) { return w.expired(); });
      entries_.push_back(entry);
    }
    // The entry, and with it the slot, lives as long as the task's handler.
    asio::dispatch(entry->strand, [self = shared_from_this(), entry, task = std::move(task),
                                   done = std::move(done)]() mutable {
      auto finish = [entry, done = std::move(done)](std::exception_ptr error) mutable { done(error); };
      asio::co_spawn(entry->strand, std::move(task),
                     asio::bind_cancellation_slot(entry->signal.slot(), std::move(finish)));
      if (self->stopping()) entry->cancel();
    });
  }

  // Cancels every task (a terminal cancellation, on each task's strand) and
  // every task started from now on, and asks the blocking jobs that watch
  // stop_token() to give up.
  void stop() {
    std::vector<std::shared_ptr<Entry>> live;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      for (const auto& w : entries_)
        if (auto e = w.lock()) live.push_back(std::move(e));
    }
    stop_source_.request_stop();
    for (auto& e : live) asio::post(e->strand, [e] { e->cancel(); });
  }

  // Requested by stop(); a blocking job that can end early (a pipe call) watches it.
  std::stop_token stop_token() const { return stop_source_.get_token(); }

  bool stopping() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }

  // Tasks started and not yet ended.
  std::size_t running() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& w : entries_) n += w.expired() ? 0 : 1;
    return n;
  }

 private:
  struct Entry {
    explicit Entry(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
    void cancel() { signal.emit(asio::cancellation_type::terminal); }
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
  };

  mutable std::mutex mu_;
  std::vector<std::weak_ptr<Entry>> entries_;
  bool stopped_ = false;
  std::stop_source stop_source_;
};

}  // namespace tovan::app::runtime
