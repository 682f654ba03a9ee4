#pragma once
// Reading one pipe request line, on its own so that it depends on nothing
// but the records.
#include <cstddef>
#include <optional>
#include <string_view>

#include "tovan/core/helper_pipe.hpp"

namespace tovan::helper {

// Nesting levels a request may have, the request object being the first.
inline constexpr std::size_t kMaxRequestDepth = 127;

// One request line, strictly: a JSON object, no repeated key, at most 127
// levels deep, a known "op" with its required texts, only blanks after it.
std::optional<Request> parse_request(std::string_view line);

}  // namespace tovan::helper
