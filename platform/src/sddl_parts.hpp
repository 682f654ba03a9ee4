#pragma once
#include <cstddef>
#include <string_view>

namespace tovan::platform {

// The SDDL part that starts at `pos` (just after "X:") runs to the returned
// position: the next part tag outside parentheses, or the end.
std::size_t sddl_part_end(std::string_view text, std::size_t pos);

}  // namespace tovan::platform
