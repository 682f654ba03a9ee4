#pragma once
#include <string_view>

namespace tovan::helper {

// Decodes one UTF-8 sequence at `i` and moves past it; a bad sequence
// (overlong, surrogate, past U+10FFFF, cut short) gives U+FFFD and moves
// one byte on.
char32_t next_code_point(std::string_view s, std::size_t& i);

bool is_valid_utf8(std::string_view s);

}  // namespace tovan::helper
