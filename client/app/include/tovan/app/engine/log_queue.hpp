#pragma once
// Log lines that must come out in the order of the changes they report,
// written outside the state lock: a step queues its line while it holds the
// lock (memory only, so the queue's order is the order of the changes) and
// drains the queue after leaving it.

#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "tovan/platform/log.hpp"

namespace tovan::app {

class LogQueue {
 public:
  // `level` is one of the log's level constants, which outlive the queue.
  void push(std::string_view level, std::string text);
  // Writes every queued line in order. One drain writes at a time, so when
  // it returns the caller's own lines are written, before anything it logs
  // next.
  void drain(platform::LogSink& sink);

 private:
  std::mutex write_mu_;  // taken before mu_, never under the state lock
  std::mutex mu_;
  std::deque<std::pair<std::string_view, std::string>> pending_;
};

}  // namespace tovan::app
