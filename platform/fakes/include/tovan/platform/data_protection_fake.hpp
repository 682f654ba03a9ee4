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

  // "sealed:<text>:<length>", so that a cut or foreign blob opens to nothing
  // as with the real sealing.
  std::optional<std::string> protect(std::string_view plain) override {
    ++protect_calls;
    if (fail_protect) return std::nullopt;
    return std::string(kTag) + std::string(plain) + ":" + std::to_string(plain.size());
  }

  std::optional<std::string> unprotect(std::string_view blob) override {
    ++unprotect_calls;
    if (fail_unprotect || !blob.starts_with(kTag)) return std::nullopt;
    blob.remove_prefix(kTag.size());
    const auto colon = blob.rfind(':');
    if (colon == std::string_view::npos || std::to_string(colon) != blob.substr(colon + 1)) return std::nullopt;
    return std::string(blob.substr(0, colon));
  }

 private:
  static constexpr std::string_view kTag = "sealed:";
};

}  // namespace tovan::platform
