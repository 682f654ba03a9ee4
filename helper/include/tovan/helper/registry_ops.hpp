#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "tovan/platform/os_error.hpp"
#include "tovan/platform/registry.hpp"

namespace tovan::helper {

// The helper's own small set of registry operations on the machine hive.

tl::expected<void, platform::OsError> reg_open_key(platform::Registry& reg, std::string_view path,
                                                   std::uint32_t access);
tl::expected<void, platform::OsError> reg_create_key(platform::Registry& reg, std::string_view path);
// Reads REG_SZ, REG_EXPAND_SZ (unexpanded) or REG_MULTI_SZ (lines) as text;
// any other type, or one above 11, fails with 222.
tl::expected<std::string, platform::OsError> reg_get_string(platform::Registry& reg, std::string_view path,
                                                            std::string_view name);
tl::expected<void, platform::OsError> reg_set_string(platform::Registry& reg, std::string_view path,
                                                     std::string_view name, std::string_view text);
tl::expected<void, platform::OsError> reg_delete_tree(platform::Registry& reg, std::string_view path);

// UTF-16 with one terminating NUL, as the system takes names and texts.
std::u16string to_wide_nul(std::string_view text);

}  // namespace tovan::helper
