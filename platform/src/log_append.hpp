#pragma once

#include <filesystem>
#include <string_view>

namespace tovan::platform::detail {

// Appends `bytes` to `file` (created when missing) in one go as far as the
// system allows; failures drop the bytes.
void append_to_file(const std::filesystem::path& file, std::string_view bytes) noexcept;

}  // namespace tovan::platform::detail
