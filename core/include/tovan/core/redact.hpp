#pragma once
// Masks what must never reach the log: node names, links, addresses, host
// names and identifier-like hex strings. A pure text function.

#include <span>
#include <string>
#include <string_view>

namespace tovan {

inline constexpr std::string_view kNamePlaceholder = "<name>";
inline constexpr std::string_view kUrlPlaceholder = "<url>";
inline constexpr std::string_view kIpPlaceholder = "<ip>";
inline constexpr std::string_view kIdPlaceholder = "<id>";
inline constexpr std::string_view kHostPlaceholder = "<host>";

// The text with every occurrence of a node name (trimmed length of at least
// two bytes) replaced by "<name>", every token holding "://" by "<url>", and
// addresses, identifiers and host names by their placeholders.
std::string redact_line(std::string_view text, std::span<const std::string> node_names);

// "<url>" when the token contains "://", else the token itself.
std::string redact_url_token(std::string_view token);

// The masking of one token made of address characters.
std::string redact_token(std::string_view token);

// Four dot-separated parts of 1 to 3 digits, each at most 255.
bool is_ip_literal(std::string_view text);

// At least 12 hex digits (either case) and nothing else, one of them decimal.
bool is_id_like(std::string_view text);

}  // namespace tovan
