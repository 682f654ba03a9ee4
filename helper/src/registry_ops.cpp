/*
 * Gives the helper short registry calls that are fixed to the local-machine hive and pass the
 * platform's errors on unchanged. String values are converted to and from the stored form on the
 * way, so callers deal in plain text.
 */
#include "tovan/helper/registry_ops.hpp"

#include "tovan/core/utf8.hpp"
#include "tovan/platform/registry_values.hpp"

namespace tovan::helper {
using platform::Hive;
using platform::OsError;

// Joins byte pairs, low byte first, into UTF-16 units: "A" arrives as 41 00 and becomes 0x0041.
// The terminating zero is part of the returned length, and empty text gives just that zero.
std::u16string to_wide_nul(std::string_view text) {
  const std::string bytes = utf8::to_utf16le(text);
  std::u16string out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    out += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                 (static_cast<unsigned char>(bytes[i + 1]) << 8));
  out += u'\0';
  return out;
}

tl::expected<void, OsError> reg_open_key(platform::Registry& reg, std::string_view path, std::uint32_t access) {
  return reg.open_key(Hive::LocalMachine, path, access);
}

tl::expected<void, OsError> reg_create_key(platform::Registry& reg, std::string_view path) {
  return reg.create_key(Hive::LocalMachine, path);
}

tl::expected<std::string, OsError> reg_get_string(platform::Registry& reg, std::string_view path,
                                                  std::string_view name) {
  auto value = reg.get_value(Hive::LocalMachine, path, name);
  if (!value) return tl::unexpected(value.error());
  return platform::registry_text(*value);
}

tl::expected<void, OsError> reg_set_string(platform::Registry& reg, std::string_view path,
                                           std::string_view name, std::string_view text) {
  return reg.set_value(Hive::LocalMachine, path, name, platform::text_value(text));
}

tl::expected<void, OsError> reg_delete_tree(platform::Registry& reg, std::string_view path) {
  return reg.delete_tree(Hive::LocalMachine, path);
}

}  // namespace tovan::helper
