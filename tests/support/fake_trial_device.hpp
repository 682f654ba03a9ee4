#pragma once
// A machine whose trial device hash a test sets, counting the reads.

#include <optional>
#include <string>

#include "tovan/app/trial/trial_client.hpp"

namespace tovan::testing {

struct FakeTrialDevice : app::TrialDevice {
  explicit FakeTrialDevice(std::optional<std::string> hash) : hash(std::move(hash)) {}
  std::optional<std::string> device_hash() override {
    ++reads;
    return hash;
  }
  std::optional<std::string> hash;  // none: the machine GUID cannot be read
  int reads = 0;
};

}  // namespace tovan::testing
