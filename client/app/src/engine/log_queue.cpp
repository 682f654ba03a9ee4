/*
 * Collects log lines under one mutex and writes them out in batches, swapping the queue away first
 * so that a slow sink does not hold up push.
 */
#include "tovan/app/engine/log_queue.hpp"

namespace tovan::app {

void LogQueue::push(std::string_view level, std::string text) {
  std::lock_guard lock(mu_);
  pending_.emplace_back(level, std::move(text));
}

void LogQueue::drain(platform::LogSink& sink) {
  // Taken before mu_ and kept through the writes, so two drains at once cannot mix their batches
  // or reverse them.
  std::lock_guard writing(write_mu_);
  std::deque<std::pair<std::string_view, std::string>> lines;
  {
    std::lock_guard lock(mu_);
    lines.swap(pending_);
  }
  for (const auto& [level, text] : lines) sink.write(level, text);
}

}  // namespace tovan::app
