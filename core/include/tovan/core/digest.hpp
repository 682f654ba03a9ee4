#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "tovan/core/sha256.hpp"

namespace tovan {

// The first `bytes` bytes of the SHA-256 digest of `text`, in lowercase hex.
std::string sha256_hex_prefix(std::string_view text, std::size_t bytes);

// The whole SHA-256 digest of `text`: 64 lowercase hex digits.
inline std::string digest_hex(std::string_view text) { return sha256_hex_prefix(text, 32); }

}  // namespace tovan
