#pragma once
// A power-event source driven by the test: messages posted from any thread
// are handed to the handler on the source's own thread, answers recorded.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tovan/platform/power_events.hpp"

namespace tovan::testing {

class ScriptedPowerSource final : public platform::PowerEventSource {
 public:
  // run() fails at once with this text, as a source with no bus would.
  std::optional<std::string> fail_with;

  void post(platform::PowerMessage m) {
    std::lock_guard lock(mu_);
    queue_.push_back(m);
    cv_.notify_all();
  }
  // Waits until `n` answers are in, or the deadline passes.
  bool wait_answers(std::size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline, [&] { return answers_.size() >= n; });
  }
  std::vector<std::intptr_t> answers() const {
    std::lock_guard lock(mu_);
    return answers_;
  }
  bool running() const {
    std::lock_guard lock(mu_);
    return running_;
  }

  tl::expected<void, std::string> run(const platform::PowerMessageHandler& handler) override {
    if (fail_with) return tl::unexpected(*fail_with);
    std::unique_lock lock(mu_);
    running_ = true;
    cv_.notify_all();
    while (true) {
      cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
      if (stopped_) break;
      auto m = queue_.front();
      queue_.pop_front();
      lock.unlock();
      auto answer = handler(m);
      lock.lock();
      answers_.push_back(answer);
      cv_.notify_all();
    }
    running_ = false;
    return {};
  }
  void stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<platform::PowerMessage> queue_;
  std::vector<std::intptr_t> answers_;
  bool stopped_ = false;
  bool running_ = false;
};

}  // namespace tovan::testing
