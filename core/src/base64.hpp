#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovan {

// Strict RFC 4648 decoding of one variant: the standard ('+', '/') or URL-safe
// alphabet, with or without '=' padding as `padded` demands; stray bits after
// the last byte are refused.
std::optional<std::string> decode_base64(std::string_view s, bool url, bool padded);
// Standard alphabet with padding.
std::string encode_base64(std::string_view bytes);

}  // namespace tovan
