#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovan {

// The first `bytes` bytes of the SHA-256 digest of `text`, in lowercase hex.
std::string sha256_hex_prefix(std::string_view text, std::size_t bytes);

}  // namespace tovan
