#include "tovan/helper/request.hpp"

#include <set>

namespace tovan::helper {
namespace {

// Nesting of arrays and objects outside strings, or more than `limit`.
std::size_t nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') {
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) return deepest;
    } else if ((c == '}' || c == ']') && depth > 0) --depth;
  }
  return deepest;
}

}  // namespace

std::optional<Request> parse_request(std::string_view line) {
  if (nesting_depth(line, kMaxRequestDepth) > kMaxRequestDepth) return std::nullopt;
  auto value = json::parse_strict(line);
  if (!value || value->if_object() == nullptr || json::has_repeated_key(*value)) return std::nullopt;
  auto request = helper_request_from_json(line);
  if (!request) return std::nullopt;
  return *request;
}

}  // namespace tovan::helper
