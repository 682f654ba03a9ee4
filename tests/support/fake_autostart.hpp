#pragma once
// Autostart entry for tests: plain flags, calls recorded, fails on command.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tovan/platform/autostart.hpp"

namespace tovan::testing {

class FakeAutostart final : public platform::Autostart {
 public:
  bool entry = false;     // the Run value exists
  bool user_off = false;  // the user switched it off in the start-up settings
  std::optional<std::string> enable_error;  // enable_autostart fails with this
  std::vector<bool> enables;                // arguments of enable_autostart, in order

  bool is_autostart_enabled() override {
    std::lock_guard lock(mu_);
    return entry && !user_off;
  }
  bool autostart_entry_exists() override {
    std::lock_guard lock(mu_);
    return entry;
  }
  tl::expected<void, std::string> enable_autostart(bool on) override {
    std::lock_guard lock(mu_);
    enables.push_back(on);
    if (enable_error) return tl::unexpected(*enable_error);
    entry = on;
    if (on) user_off = false;
    return {};
  }

 private:
  std::mutex mu_;
};

}  // namespace tovan::testing
