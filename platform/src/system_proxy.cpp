#include "tovan/platform/system_proxy.hpp"

#include <fmt/format.h>

#include "tovan/core/utf8.hpp"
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
    saved_ = std::move(mine);
  }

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
  {
    std::lock_guard lock(mu_);
    mine.swap(saved_);
  }

  auto put_text = [&](std::string_view name, const std::optional<std::string>& text) {
    if (text)
      (void)reg_.set_value(hive, key, name, text_value(*text));
    else
      (void)reg_.delete_value(hive, key, name);
  };
  if (mine) {
    (void)reg_.set_value(hive, key, kProxyEnable, number_value(mine->proxy_enable));
    put_text(kProxyServer, mine->proxy_server);
    put_text(kProxyOverride, mine->proxy_override);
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
