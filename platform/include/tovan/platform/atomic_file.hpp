#pragma once
#include <filesystem>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

namespace tovan::platform {

// How long a replaced file must last:
//  - power_loss: its bytes are on the disk before it replaces the old file;
//  - this_boot: nothing waits for the disk, and a power loss leaves the old
//    version or the new, never a part (the file system writes a file renamed
//    over another before the rename);
//  - this_run: a file made anew for a process at each of its starts (the
//    core's run files): a power loss ends that process too and its next
//    start writes the file again, so afterwards the file may be old, new or
//    empty, and not even the file system's write before the rename is due.
enum class Lasting { power_loss, this_boot, this_run };

// Replaces `target` whole: the bytes go to a temporary file beside it (same
// name, extension "tmp"), are flushed to disk (unless the file need only last
// this boot or run), and the temporary file is renamed over the target. Whatever
// stood at the temporary name is removed and the temporary file made anew,
// with `mode`. A failure at any step leaves the previous target untouched and
// removes the temporary file; readers see the old bytes or the new, never a
// part.
tl::expected<void, std::error_code> atomic_write(const std::filesystem::path& target,
                                                 std::string_view bytes,
                                                 unsigned mode = 0644,
                                                 Lasting lasting = Lasting::power_loss);

// Replaces `target` whole with the bytes and the modification time of
// `source`, the same way. A link in the target's place is replaced, never
// followed.
tl::expected<void, std::error_code> atomic_copy(const std::filesystem::path& source,
                                                const std::filesystem::path& target,
                                                unsigned mode = 0644);

// The temporary name atomic_write uses for `target`.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

}  // namespace tovan::platform
