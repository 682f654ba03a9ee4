#pragma once
// Generic credentials by target name, and the text entries kept in them.

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace tovan::platform {

// The ways a credential call fails; the texts are those the callers log.
enum class CredentialError {
  PlatformFailure,
  NoStorageAccess,
  NoEntry,
  BadEncoding,
  TooLong,
  Invalid,
  Ambiguous,
};

std::string_view credential_error_text(CredentialError e);

// Raw credentials: the blob bytes stored under a target name.
class CredentialStore {
 public:
  // Target names are compared ignoring ASCII case and hold at most this many bytes.
  static constexpr size_t kMaxTargetChars = 32767;

  virtual ~CredentialStore() = default;
  virtual tl::expected<std::string, CredentialError> read(std::string_view target) = 0;
  // Replaces the whole blob of `target`, creating the credential if needed.
  virtual tl::expected<void, CredentialError> write(std::string_view target,
                                                    std::string_view blob) = 0;
};

// One file (mode 0600) per target in `folder` (mode 0700), each written whole
// through a temporary file and a rename. Target names compare without regard
// to ASCII case; the file name is an escaped form of the target, so no target
// can name a path outside the folder.
class FileCredentialStore final : public CredentialStore {
 public:
  explicit FileCredentialStore(std::filesystem::path folder);

  tl::expected<std::string, CredentialError> read(std::string_view target) override;
  tl::expected<void, CredentialError> write(std::string_view target,
                                            std::string_view blob) override;

  std::filesystem::path file_of(std::string_view target) const;

 private:
  std::filesystem::path folder_;
};

// The Windows credential manager: generic credentials of the signed-in user,
// kept on this machine. A `prefix`, when given, goes before every target
// name (tests keep to names of their own).
class WinCredentialStore final : public CredentialStore {
 public:
  explicit WinCredentialStore(std::string prefix = {}) : prefix_(std::move(prefix)) {}

  tl::expected<std::string, CredentialError> read(std::string_view target) override;
  tl::expected<void, CredentialError> write(std::string_view target, std::string_view blob) override;

 private:
  std::string prefix_;
};

// The credential folder in the user's secret folder.
std::filesystem::path default_credential_folder();

// A text entry addressed by service and account, stored as a generic
// credential whose target is "account.service" and whose blob is the text in
// UTF-16LE without byte-order mark or terminating zero, at most 2,560 bytes.
class CredentialEntry {
 public:
  static constexpr size_t kMaxBlobBytes = 2560;

  CredentialEntry(CredentialStore& store, std::string service, std::string account);

  const std::string& target() const { return target_; }
  // The stored text as UTF-8.
  tl::expected<std::string, CredentialError> get_password() const;
  // Stores `text` (UTF-8) replacing what the entry held.
  tl::expected<void, CredentialError> set_password(std::string_view text) const;

 private:
  CredentialStore& store_;
  std::string target_;
};

}  // namespace tovan::platform
