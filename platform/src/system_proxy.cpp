#include "tovan/platform/system_proxy.hpp"

#include <fmt/format.h>

#include "tovan/core/json.hpp"
#include "tovan/core/utf8.hpp"
#include "tovan/platform/atomic_file.hpp"
#include "tovan/platform/file_read.hpp"
#include "tovan/platform/registry_values.hpp"

namespace tovan::platform {
namespace {

constexpr std::uint32_t kKeySetValue = 0x0002;
constexpr std::uint32_t kKeyCreateSubKey = 0x0004;
constexpr std::uint32_t kChangeAccess = kKeyRead | kKeySetValue | kKeyCreateSubKey;

constexpr std::string_view kProxyEnable = "ProxyEnable";
constexpr std::string_view kProxyServer = "ProxyServer";
constexpr std::string_view kProxyOverride = "ProxyOverride";

// The stand-in for our own mixed port's address, the only loopback proxy a
// restore without a saved copy may switch off.
std::string loopback_server(std::uint16_t port) { return fmt::format("127.0.0.1:{}", port); }

}  // namespace

void RegistrySystemProxy::keep_saved_in(std::filesystem::path file, LogSink& log) {
  std::lock_guard lock(mu_);
  file_ = std::move(file);
  log_ = &log;
}

void RegistrySystemProxy::log(std::string_view level, std::string_view text) {
  if (log_) log_->write(level, text);
}

// Called with the mutex held.
void RegistrySystemProxy::save_file(const SavedProxySettings& mine) {
  if (!file_) return;
  // Only the user's proxy settings: no one else's business.
  if (auto w = atomic_write(*file_, json::to_compact(mine), 0600); !w)
    log(kLevelError, fmt::format("system proxy: saved settings not written: {}", w.error().message()));
}

// Called with the mutex held. The file goes whether or not it could be read:
// a copy that cannot be read would be refused again at every start.
std::optional<SavedProxySettings> RegistrySystemProxy::take_file() {
  if (!file_) return std::nullopt;
  auto bytes = read_whole_file(*file_);
  if (!bytes) return std::nullopt;
  std::error_code ignored;
  std::filesystem::remove(*file_, ignored);
  auto mine = json::read_text<SavedProxySettings>(*bytes);
  if (!mine) {
    log(kLevelError, "system proxy: saved settings unreadable");
    return std::nullopt;
  }
  return *mine;
}

tl::expected<void, std::string> RegistrySystemProxy::set_system_proxy(std::uint16_t port) {
  const Hive hive = Hive::CurrentUser;
  const auto key = kInternetSettingsKey;
  if (auto opened = reg_.open_key(hive, key, kChangeAccess); !opened)
    return tl::unexpected(opened.error().text());

  std::lock_guard lock(mu_);
  if (!saved_) {
    SavedProxySettings mine;
    auto value = [&](std::string_view name) { return reg_.get_value(hive, key, name); };
    if (auto v = value(kProxyEnable))
      if (auto n = registry_number(*v)) mine.proxy_enable = *n;
    if (auto v = value(kProxyServer))
      if (auto t = registry_text(*v)) mine.proxy_server = *t;
    if (auto v = value(kProxyOverride))
      if (auto t = registry_text(*v)) mine.proxy_override = *t;
    save_file(mine);
    saved_ = std::move(mine);
  }
  port_ = port;

  const RegValue writes[] = {text_value(loopback_server(port)), text_value(kProxyBypassList),
                             number_value(1)};
  const std::string_view names[] = {kProxyServer, kProxyOverride, kProxyEnable};
  for (std::size_t i = 0; i < 3; ++i) {
    // The first refused write ends it: a half-written set is never announced.
    if (auto w = reg_.set_value(hive, key, names[i], writes[i]); !w)
      return tl::unexpected(w.error().text());
  }
  notifier_.settings_changed();
  return {};
}

void RegistrySystemProxy::restore_system_proxy() {
  const Hive hive = Hive::CurrentUser;
  const auto key = kInternetSettingsKey;
  if (!reg_.open_key(hive, key, kChangeAccess)) return;

  std::optional<SavedProxySettings> mine;
  std::uint16_t port = kMixedPort;
  {
    std::lock_guard lock(mu_);
    mine.swap(saved_);
    port = port_;
    if (mine && file_) {
      std::error_code ignored;
      std::filesystem::remove(*file_, ignored);
    } else if (!mine) {
      // An earlier run ended while ours was set; its copy is on disk.
      mine = take_file();
      port = kMixedPort;
    }
  }

  if (mine) {
    put_back(*mine, port);
  } else {
    // Nothing saved (an earlier run crashed): switch off only a proxy left
    // at our own mixed port; a loopback proxy of another program stays.
    auto server = reg_.get_value(hive, key, kProxyServer);
    auto text = server ? registry_text(*server) : tl::unexpected(server.error());
    if (text && utf8::trim(*text) == loopback_server(kMixedPort))
      (void)reg_.set_value(hive, key, kProxyEnable, number_value(0));
  }
  notifier_.settings_changed();
}

// Each value goes back only where ours is still there; ProxyEnable goes with
// the server. What the user set meanwhile is theirs.
void RegistrySystemProxy::put_back(const SavedProxySettings& mine, std::uint16_t port) {
  const Hive hive = Hive::CurrentUser;
  const auto key = kInternetSettingsKey;
  auto current = [&](std::string_view name) -> std::optional<std::string> {
    auto v = reg_.get_value(hive, key, name);
    auto t = v ? registry_text(*v) : tl::unexpected(v.error());
    return t ? std::optional(*t) : std::nullopt;
  };
  const std::optional<std::string> server = current(kProxyServer);
  const std::optional<std::string> bypass = current(kProxyOverride);
  const bool server_ours = server && utf8::trim(*server) == loopback_server(port);
  const bool bypass_ours = bypass == kProxyBypassList;

  auto put_text = [&](std::string_view name, const std::optional<std::string>& text) {
    if (text)
      (void)reg_.set_value(hive, key, name, text_value(*text));
    else
      (void)reg_.delete_value(hive, key, name);
  };
  if (server_ours) {
    (void)reg_.set_value(hive, key, kProxyEnable, number_value(mine.proxy_enable));
    put_text(kProxyServer, mine.proxy_server);
  }
  if (bypass_ours) put_text(kProxyOverride, mine.proxy_override);
  const bool kept = (!server_ours && server != mine.proxy_server) || (!bypass_ours && bypass != mine.proxy_override);
  if (kept) log(kLevelInfo, "proxy_changed_by_user");
}

ProxyOwnership RegistrySystemProxy::system_proxy_is_ours(std::uint16_t port) {
  const Hive hive = Hive::CurrentUser;
  const auto key = kInternetSettingsKey;
  if (!reg_.open_key(hive, key, kKeyRead)) return ProxyOwnership::Unreadable;
  auto enable = reg_.get_value(hive, key, kProxyEnable);
  auto number = enable ? registry_number(*enable) : tl::unexpected(enable.error());
  auto server = reg_.get_value(hive, key, kProxyServer);
  auto text = server ? registry_text(*server) : tl::unexpected(server.error());
  const std::string_view shown = text ? utf8::trim(*text) : std::string_view();
  return number && *number == 1 && shown == loopback_server(port) ? ProxyOwnership::Ours
                                                                  : ProxyOwnership::NotOurs;
}

}  // namespace tovan::platform
