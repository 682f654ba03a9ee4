#pragma once

#include <filesystem>

namespace tovan::platform::detail {

// Creates `dir` and its parents; new folders get mode 0700.
bool make_private_folder(const std::filesystem::path& dir);

}  // namespace tovan::platform::detail
