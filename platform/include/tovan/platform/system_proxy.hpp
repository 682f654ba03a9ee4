#pragma once
// The current user's system proxy settings: pointing them at the proxy core,
// putting the user's own values back, and telling whether they still point
// at the core.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "tovan/core/json_record.hpp"
#include "tovan/platform/log.hpp"
#include "tovan/platform/registry.hpp"

namespace tovan::platform {

enum class ProxyOwnership : std::uint8_t { NotOurs = 0, Ours = 1, Unreadable = 2 };

// The proxy core's mixed port, the one every caller points the settings at.
inline constexpr std::uint16_t kMixedPort = 17890;

class SystemProxy {
 public:
  virtual ~SystemProxy() = default;
  // Points the settings at 127.0.0.1:`port`, saving the user's values first
  // unless a saved copy is already held. The error is the system's message
  // with its code.
  virtual tl::expected<void, std::string> set_system_proxy(std::uint16_t port) = 0;
  // Puts the user's values back; reports nothing.
  virtual void restore_system_proxy() = 0;
  virtual ProxyOwnership system_proxy_is_ours(std::uint16_t port) = 0;
};

// Tells the programs that follow the proxy settings to read them again.
class ProxySettingsNotifier {
 public:
  virtual ~ProxySettingsNotifier() = default;
  virtual void settings_changed() = 0;
};

// Nothing on this machine follows the stand-in's settings, so a notification
// is only counted.
class CountingProxyNotifier final : public ProxySettingsNotifier {
 public:
  void settings_changed() override {
    std::lock_guard lock(mu_);
    ++count_;
  }
  int count() const {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  mutable std::mutex mu_;
  int count_ = 0;
};

// Windows: tells the system's internet library, and the programs that follow
// its settings, that the values changed and to read them again. A refusal is
// logged and not handed on: the values are already written, and programs
// that missed the news read them at their next start or connection.
class WinInetProxyNotifier final : public ProxySettingsNotifier {
 public:
  explicit WinInetProxyNotifier(LogSink& log) : log_(log) {}
  void settings_changed() override;

 private:
  LogSink& log_;
};

inline constexpr std::string_view kInternetSettingsKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// Local and private addresses stay direct. "172.2*" is written so on purpose:
// it covers 172.20 to 172.29 in one entry.
inline constexpr std::string_view kProxyBypassList =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.2*;172.30.*;172.31.*;"
    "192.168.*;<local>";

// The user's own values from before the first change.
struct SavedProxySettings {
  std::optional<std::string> proxy_server;
  std::optional<std::string> proxy_override;
  std::uint32_t proxy_enable = 0;
  bool operator==(const SavedProxySettings&) const = default;
};

// The settings as three values in the user's Internet Settings key. One
// object serves the whole process: it holds the saved copy.
//
// A restore puts a saved value back only where ours is still in place: a
// value the user changed since is theirs and stays. With a file to keep the
// copy in, it survives a crash while ours is set, and a restore or a set with
// nothing saved in memory takes the copy from there, when it is the user's
// own file. The copy goes only once the values are back, and our own address
// is never kept in it as the user's. Sets and restores take turns.
class RegistrySystemProxy final : public SystemProxy {
 public:
  RegistrySystemProxy(Registry& registry, ProxySettingsNotifier& notifier)
      : reg_(registry), notifier_(notifier) {}

  // Keeps the saved copy in `file` from now on; `log` hears of values kept
  // and of a copy that could not be written or read.
  void keep_saved_in(std::filesystem::path file, LogSink& log);

  tl::expected<void, std::string> set_system_proxy(std::uint16_t port) override;
  void restore_system_proxy() override;
  ProxyOwnership system_proxy_is_ours(std::uint16_t port) override;

  std::optional<SavedProxySettings> saved() const {
    std::lock_guard lock(mu_);
    return saved_;
  }

 private:
  Registry& reg_;
  ProxySettingsNotifier& notifier_;
  void save_file(const SavedProxySettings& mine);
  void remove_file();
  std::optional<SavedProxySettings> read_file();
  bool put_back(const SavedProxySettings& mine, std::uint16_t port);
  void log(std::string_view level, std::string_view text);

  mutable std::mutex mu_;  // held for a whole set or restore
  std::optional<SavedProxySettings> saved_;
  std::uint16_t port_ = kMixedPort;  // of the last set
  std::optional<std::filesystem::path> file_;
  LogSink* log_ = nullptr;
};

}  // namespace tovan::platform

namespace tovan::json {

template <>
struct Record<platform::SavedProxySettings> {
  using S = platform::SavedProxySettings;
  static constexpr std::string_view name = "SavedProxySettings";
  static constexpr auto fields = std::tuple{field("proxy_server", &S::proxy_server).or_default(),
                                            field("proxy_override", &S::proxy_override).or_default(),
                                            field("proxy_enable", &S::proxy_enable)};
};

}  // namespace tovan::json
