#pragma once
#include <filesystem>

#include <tl/expected.hpp>

#include "tovan/platform/os_error.hpp"

namespace tovan::platform {

// Makes `path` a real folder: an existing folder stays; a link or a file in
// its place is removed first, so nothing written below it can land elsewhere.
// The parent must exist. `mode` applies to a new folder.
tl::expected<void, OsError> make_real_folder(const std::filesystem::path& path, unsigned mode = 0700);

}  // namespace tovan::platform
