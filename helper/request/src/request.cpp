#include "tovan/helper/request.hpp"

#include "tovan/core/json.hpp"

namespace tovan::helper {

// A start request carries the node file and the configuration, megabytes of
// text: the line is parsed once, its nesting bounded by the parser itself,
// and the request is read from that one value.
std::optional<Request> parse_request(std::string_view line) {
  auto value = json::parse_strict_within(line, kMaxRequestDepth);
  if (!value || value->if_object() == nullptr || json::has_repeated_key(*value)) return std::nullopt;
  auto request = json::read<Request>(*value);
  if (!request) return std::nullopt;
  return std::move(*request);
}

}  // namespace tovan::helper
