#pragma once
// UTF-8 reading shared by the text cleaners: lossy decoding, the Unicode
// White_Space set and trimming by it.

#include <optional>
#include <string>
#include <string_view>

namespace tovan::utf8 {

inline constexpr char32_t kReplacement = U'\uFFFD';

// Decodes the code point at `pos` and advances past it. An invalid sequence
// yields U+FFFD and advances past its maximal invalid prefix, the way lossy
// UTF-8 readers do.
char32_t next(std::string_view text, std::size_t& pos);

// The text with every invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool valid(std::string_view bytes);

void append(std::string& out, char32_t cp);

std::u32string to_u32(std::string_view text);
std::string from_u32(std::u32string_view text);

// UTF-16LE bytes of the text, bad UTF-8 sequences as U+FFFD.
std::string to_utf16le(std::string_view text);
// UTF-8 of UTF-16LE bytes: an unpaired surrogate becomes U+FFFD, an odd
// last byte is dropped.
std::string from_utf16le(std::string_view bytes);
// Strict forms, for stored text that must come back as it went in: nothing
// for a bad UTF-8 sequence, or for an odd byte count or an unpaired surrogate.
std::optional<std::string> to_utf16le_strict(std::string_view text);
std::optional<std::string> from_utf16le_strict(std::string_view bytes);

bool is_white_space(char32_t cp);

std::string_view trim(std::string_view text);
std::u32string_view trim(std::u32string_view text);

}  // namespace tovan::utf8
