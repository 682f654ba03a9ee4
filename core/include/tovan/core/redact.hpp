#pragma once
// Masks what must never reach the log: node names, links, addresses, host
// names and identifier-like hex strings. A pure text function.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tovan {

inline constexpr std::string_view kNamePlaceholder = "<name>";
inline constexpr std::string_view kUrlPlaceholder = "<url>";
inline constexpr std::string_view kIpPlaceholder = "<ip>";
inline constexpr std::string_view kIdPlaceholder = "<id>";
inline constexpr std::string_view kHostPlaceholder = "<host>";

// The node names a log masks, made ready once whenever the list changes. The
// engine's names all have one shape, "t-" and ten lowercase hex digits: those
// are kept as numbers in a hash set, so that a line costs the same however
// many names there are. A list with any other name keeps every name and is
// replaced name by name.
class RedactNames {
 public:
  // No default: `redact_line(text, {})` keeps meaning an empty list.
  explicit RedactNames(std::span<const std::string> names);

 private:
  friend std::string redact_line(std::string_view text, const RedactNames& names);
  std::unordered_set<std::uint64_t> proxy_names_;  // the ten digits of each name
  std::vector<std::string> other_names_;           // the whole list, when any name is not a proxy name
};

// The text with every occurrence of a node name (trimmed length of at least
// two bytes) replaced by "<name>", every token holding "://" by "<url>", and
// addresses, identifiers and host names by their placeholders.
std::string redact_line(std::string_view text, std::span<const std::string> node_names);
std::string redact_line(std::string_view text, const RedactNames& names);

// Four dot-separated parts of 1 to 3 digits, each at most 255.
bool is_ip_literal(std::string_view text);

// At least 12 hex digits (either case) and nothing else, one of them decimal.
bool is_id_like(std::string_view text);

}  // namespace tovan
