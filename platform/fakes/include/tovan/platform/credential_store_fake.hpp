/*
 * Keeps blobs in a map that tests can fill or inspect directly. Reads and writes take the same
 * steps: count the call, give the injected error if one is set, check the target name, then touch
 * the map. The counters therefore include failed calls, and an injected error wins over a bad
 * name.
 */
#pragma once
// In-memory credentials for tests: records writes, fails on command.

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "tovan/platform/credential_store.hpp"

namespace tovan::platform {

class FakeCredentialStore final : public CredentialStore {
 public:
  // Target names compare ignoring ASCII case, as in the store.
  struct IgnoreCase {
    using is_transparent = void;
    static char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
    bool operator()(std::string_view a, std::string_view b) const {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                          [](char x, char y) { return fold(x) < fold(y); });
    }
  };
  std::map<std::string, std::string, IgnoreCase> blobs;
  std::optional<CredentialError> read_error;   // every read fails this way
  std::optional<CredentialError> write_error;  // every write fails this way
  int reads = 0;
  int writes = 0;

  tl::expected<std::string, CredentialError> read(std::string_view target) override {
    ++reads;
    if (read_error) return tl::unexpected(*read_error);
    if (auto bad = refused(target)) return tl::unexpected(*bad);
    auto it = blobs.find(target);
    if (it == blobs.end()) return tl::unexpected(CredentialError::NoEntry);
    return it->second;
  }

  tl::expected<void, CredentialError> write(std::string_view target,
                                            std::string_view blob) override {
    ++writes;
    if (write_error) return tl::unexpected(*write_error);
    if (auto bad = refused(target)) return tl::unexpected(*bad);
    // An existing entry keeps the spelling of its first write: "ABC" written after "abc" replaces
    // the blob under "abc".
    blobs[std::string(target)] = std::string(blob);
    return {};
  }

 private:
  static std::optional<CredentialError> refused(std::string_view target) {
    if (target.empty()) return CredentialError::Invalid;
    // A name of exactly the limit still passes.
    if (target.size() > kMaxTargetChars) return CredentialError::TooLong;
    return std::nullopt;
  }
};

}  // namespace tovan::platform
