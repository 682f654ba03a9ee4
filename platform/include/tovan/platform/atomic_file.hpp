#pragma once
#include <filesystem>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

namespace tovan::platform {

// Replaces `target` whole: the bytes go to a temporary file beside it (same
// name, extension "tmp"), are flushed to disk, and the temporary file is
// renamed over the target. Whatever stood at the temporary name is removed
// and the temporary file made anew, with `mode`. A failure at any step leaves
// the previous target untouched and removes the temporary file.
tl::expected<void, std::error_code> atomic_write(const std::filesystem::path& target,
                                                 std::string_view bytes,
                                                 unsigned mode = 0644);

// Replaces `target` whole with the bytes and the modification time of
// `source`, the same way. A link in the target's place is replaced, never
// followed.
tl::expected<void, std::error_code> atomic_copy(const std::filesystem::path& source,
                                                const std::filesystem::path& target,
                                                unsigned mode = 0644);

// The temporary name atomic_write uses for `target`.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

}  // namespace tovan::platform
