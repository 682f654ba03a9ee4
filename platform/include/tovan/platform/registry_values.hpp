#pragma once
// Conversions between registry values and the texts and numbers the program
// reads and writes.

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "tovan/platform/os_error.hpp"
#include "tovan/platform/registry.hpp"

namespace tovan::platform {

// REG_SZ, REG_EXPAND_SZ (not expanded) and REG_MULTI_SZ (one line per
// string) as UTF-8: trailing NULs dropped, bad UTF-16 replaced by U+FFFD.
// Other types fail with 222.
tl::expected<std::string, OsError> registry_text(const RegValue& value);
// REG_DWORD and REG_DWORD_BIG_ENDIAN of exactly 4 bytes; another type fails
// with 222, another length with 13.
tl::expected<std::uint32_t, OsError> registry_number(const RegValue& value);

// REG_SZ: UTF-16LE with a terminating NUL.
RegValue text_value(std::string_view text);
// REG_DWORD, little-endian.
RegValue number_value(std::uint32_t number);

}  // namespace tovan::platform
