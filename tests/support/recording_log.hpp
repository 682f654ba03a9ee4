#pragma once
// A log sink that keeps "LEVEL text" lines for a test to read.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tovan/platform/log.hpp"

namespace tovan::testing {

class RecordingLog final : public platform::LogSink {
 public:
  void write(std::string_view level, std::string_view text) noexcept override {
    try {
      std::lock_guard lock(mu_);
      lines_.push_back(std::string(level) + " " + std::string(text));
    } catch (...) {
    }
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tovan::testing
