#pragma once
// In-memory data protection for tests: seals by tagging, fails on command.

#include <string>

#include "tovan/platform/data_protection.hpp"

namespace tovan::platform {

class FakeDataProtection final : public DataProtection {
 public:
  bool fail_protect = false;
  bool fail_unprotect = false;
  int protect_calls = 0;
  int unprotect_calls = 0;

  std::optional<std::string> protect(std::string_view plain) override {
    ++protect_calls;
    if (fail_protect) return std::nullopt;
    return std::string(kTag) + std::string(plain);
  }

  std::optional<std::string> unprotect(std::string_view blob) override {
    ++unprotect_calls;
    if (fail_unprotect || !blob.starts_with(kTag)) return std::nullopt;
    return std::string(blob.substr(kTag.size()));
  }

 private:
  static constexpr std::string_view kTag = "sealed:";
};

}  // namespace tovan::platform
