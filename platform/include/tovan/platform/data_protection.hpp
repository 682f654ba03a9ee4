#pragma once
// Per-user encryption of small secrets kept on disk (the subscription caches).

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tovan::platform {

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  // Seals `plain` for the current user; nothing when that is impossible.
  virtual std::optional<std::string> protect(std::string_view plain) = 0;
  // Opens a blob made by `protect`; nothing for a blob that is short, of
  // another version, sealed under another key or altered in any byte.
  virtual std::optional<std::string> unprotect(std::string_view blob) = 0;
};

// AES-256-GCM under a random per-user key. The key is made on first use and
// kept in `key_file` (mode 0600, folder 0700), which must lie outside the
// application's data folder so that a copy of that folder carries no key.
// Two processes making the key at once agree on one.
class KeyFileProtection final : public DataProtection {
 public:
  explicit KeyFileProtection(std::filesystem::path key_file);

  std::optional<std::string> protect(std::string_view plain) override;
  std::optional<std::string> unprotect(std::string_view blob) override;

 private:
  // Reads the key, making it first when there is none yet.
  std::optional<std::string> key(bool create);

  std::filesystem::path key_file_;
  std::mutex mutex_;
  std::string key_;  // empty until read
};

// The Windows data-protection API: sealed under the signed-in user's own key,
// which the system keeps; any change to a blob makes it fail to open.
class WinDataProtection final : public DataProtection {
 public:
  std::optional<std::string> protect(std::string_view plain) override;
  std::optional<std::string> unprotect(std::string_view blob) override;
};

// Where the user's secrets live: $XDG_DATA_HOME/tovan-secrets, or
// ~/.local/share/tovan-secrets; apart from the application's data folder.
std::filesystem::path user_secret_folder();

// The key file of KeyFileProtection in the user's secret folder.
std::filesystem::path default_protection_key_file();

}  // namespace tovan::platform
