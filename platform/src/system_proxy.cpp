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

bool ours(const std::optional<std::string>& server, std::uint16_t port) {
  if (!server) return false;
  const std::string_view shown = utf8::trim(*server);
  return shown == loopback_server(port) || shown == loopback_server(kMixedPort);
}

// Our own values are never the user's: a server at our port would be put
// back on at a quit with no core behind it.
SavedProxySettings without_ours(SavedProxySettings mine, std::uint16_t port) {
  if (ours(mine.proxy_server, port)) {
    mine.proxy_server.reset();
    mine.proxy_enable = 0;
  }
  if (mine.proxy_override == kProxyBypassList) mine.proxy_override.reset();
  return mine;
}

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

// Called with the mutex held.
void RegistrySystemProxy::remove_file() {
  if (!file_) return;
  std::error_code ignored;
  std::filesystem::remove(*file_, ignored);
}

// Called with the mutex held. The copy an earlier run left, read only from
// the user's own file: one planted by another user, or a link to one, would
// set their proxy as the user's. A copy that is not the user's or cannot be
// read goes: it would be refused again at every start.
std::optional<SavedProxySettings> RegistrySystemProxy::read_file() {
  if (!file_) return std::nullopt;
  auto opened = open_own_file(*file_);
  if (!opened && (opened.error().code == kErrorFileNotFound || opened.error().code == kErrorPathNotFound))
    return std::nullopt;
  if (!opened) {
    log(kLevelError, "system proxy: saved settings dropped: not the user's own file");
    remove_file();
    return std::nullopt;
  }
  auto bytes = read_whole_file(*opened);
  auto mine = bytes ? json::read_text<SavedProxySettings>(*bytes) : tl::unexpected(json::Error{});
  if (!mine) {
    log(kLevelError, "system proxy: saved settings unreadable");
    remove_file();
    return std::nullopt;
  }
  return without_ours(std::move(*mine), port_);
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
    // Ours still set: an earlier run ended before its restore, and its copy
    // holds the user's values, not the registry.
    std::optional<SavedProxySettings> left = ours(mine.proxy_server, port) ? read_file() : std::nullopt;
    saved_ = left ? std::move(*left) : without_ours(std::move(mine), port);
    save_file(*saved_);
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
  {
    // One turn with every set: a set between the copy's taking and the
    // values' return would save ours as the user's.
    std::lock_guard lock(mu_);
    std::uint16_t port = port_;
    if (!saved_) {
      // An earlier run ended while ours was set; its copy is on disk.
      saved_ = read_file();
      port = kMixedPort;
    }
    if (saved_) {
      // The copy goes only once every value is back: a run that ends, or a
      // write that fails, on the way leaves it for the next restore.
      if (put_back(*saved_, port)) {
        saved_.reset();
        remove_file();
      }
    } else {
      // Nothing saved (an earlier run crashed): switch off only a proxy left
      // at our own mixed port; a loopback proxy of another program stays.
      auto server = reg_.get_value(hive, key, kProxyServer);
      auto text = server ? registry_text(*server) : tl::unexpected(server.error());
      if (text && utf8::trim(*text) == loopback_server(kMixedPort))
        (void)reg_.set_value(hive, key, kProxyEnable, number_value(0));
    }
  }
  notifier_.settings_changed();
}

// Each value goes back only where ours is still there; ProxyEnable goes with
// the server, also when an earlier restore put the server back and ended
// before the rest. What the user set meanwhile is theirs. True when every
// value that goes back was written.
bool RegistrySystemProxy::put_back(const SavedProxySettings& mine, std::uint16_t port) {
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
  const bool server_back = server == mine.proxy_server;
  const bool bypass_ours = bypass == kProxyBypassList;

  bool written = true;
  auto put_text = [&](std::string_view name, const std::optional<std::string>& text) {
    auto w = text ? reg_.set_value(hive, key, name, text_value(*text)) : reg_.delete_value(hive, key, name);
    if (!w && !(!text && w.error().code == kErrorFileNotFound)) written = false;
  };
  if (server_ours || server_back) {
    if (!reg_.set_value(hive, key, kProxyEnable, number_value(mine.proxy_enable))) written = false;
    if (server_ours) put_text(kProxyServer, mine.proxy_server);
  }
  if (bypass_ours) put_text(kProxyOverride, mine.proxy_override);
  const bool kept = (!server_ours && !server_back) || (!bypass_ours && bypass != mine.proxy_override);
  if (kept) log(kLevelInfo, "proxy_changed_by_user");
  return written;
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
