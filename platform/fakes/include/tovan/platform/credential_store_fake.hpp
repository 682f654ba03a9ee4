#pragma once
// In-memory credentials for tests: records writes, fails on command.

#include <map>
#include <optional>
#include <string>

#include "tovan/platform/credential_store.hpp"

namespace tovan::platform {

class FakeCredentialStore final : public CredentialStore {
 public:
  std::map<std::string, std::string, std::less<>> blobs;
  std::optional<CredentialError> read_error;   // every read fails this way
  std::optional<CredentialError> write_error;  // every write fails this way
  int reads = 0;
  int writes = 0;

  tl::expected<std::string, CredentialError> read(std::string_view target) override {
    ++reads;
    if (read_error) return tl::unexpected(*read_error);
    if (target.empty()) return tl::unexpected(CredentialError::Invalid);
    auto it = blobs.find(target);
    if (it == blobs.end()) return tl::unexpected(CredentialError::NoEntry);
    return it->second;
  }

  tl::expected<void, CredentialError> write(std::string_view target,
                                            std::string_view blob) override {
    ++writes;
    if (write_error) return tl::unexpected(*write_error);
    if (target.empty()) return tl::unexpected(CredentialError::Invalid);
    blobs[std::string(target)] = std::string(blob);
    return {};
  }
};

}  // namespace tovan::platform
