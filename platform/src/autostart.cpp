#include "tovan/platform/autostart.hpp"

#include <fmt/format.h>

#include "tovan/core/utf8.hpp"
#include "tovan/platform/registry_values.hpp"

namespace tovan::platform {
namespace {

constexpr std::uint32_t kKeySetValue = 0x0002;
constexpr std::uint32_t kKeyCreateSubKey = 0x0004;

}  // namespace

std::string autostart_command(std::string_view program_path) {
  return fmt::format("\"{}\" {}", utf8::lossy(program_path), kAutostartFlag);
}

bool RegistryAutostart::autostart_entry_exists() {
  if (!reg_.open_key(Hive::CurrentUser, kRunKey, kKeyRead)) return false;
  auto value = reg_.get_value(Hive::CurrentUser, kRunKey, kAutostartValueName);
  return value && registry_text(*value).has_value();
}

bool RegistryAutostart::is_autostart_enabled() {
  if (!autostart_entry_exists()) return false;
  if (!reg_.open_key(Hive::CurrentUser, kStartupApprovedRunKey, kKeyRead)) return true;
  auto value = reg_.get_value(Hive::CurrentUser, kStartupApprovedRunKey, kAutostartValueName);
  // The system sets the lowest bit of the first byte when the user switches
  // the entry off; any type is read that way.
  const bool user_off = value && !value->data.empty() && (value->data[0] & 1) != 0;
  return !user_off;
}

tl::expected<void, std::string> RegistryAutostart::enable_autostart(bool on) {
  if (auto created = reg_.create_key(Hive::CurrentUser, kRunKey); !created)
    return tl::unexpected(created.error().text());
  if (!on) {
    auto gone = reg_.delete_value(Hive::CurrentUser, kRunKey, kAutostartValueName);
    if (!gone && gone.error().code != kErrorFileNotFound) return tl::unexpected(gone.error().text());
    return {};
  }
  auto path = program_path_();
  if (!path) return tl::unexpected(path.error().text());
  if (auto w = reg_.set_value(Hive::CurrentUser, kRunKey, kAutostartValueName,
                              text_value(autostart_command(*path)));
      !w)
    return tl::unexpected(w.error().text());
  // Switching on clears the user's earlier "off"; a missing key or value is
  // the usual case and not a failure.
  if (reg_.open_key(Hive::CurrentUser, kStartupApprovedRunKey,
                    kKeyRead | kKeySetValue | kKeyCreateSubKey))
    (void)reg_.delete_value(Hive::CurrentUser, kStartupApprovedRunKey, kAutostartValueName);
  return {};
}

}  // namespace tovan::platform
