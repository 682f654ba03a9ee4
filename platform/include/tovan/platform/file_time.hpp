#pragma once
#include <cstdint>
#include <filesystem>

#include <tl/expected.hpp>

#include "tovan/platform/os_error.hpp"

namespace tovan::platform {

// A last-modification time: seconds since 1970-01-01 UTC and nanoseconds.
struct FileTime {
  std::int64_t seconds = 0;
  std::int32_t nanoseconds = 0;
  bool operator==(const FileTime&) const = default;
};

// The last-modification time of a file (links followed).
tl::expected<FileTime, OsError> modified_time(const std::filesystem::path& path);
// Sets the last-modification time exactly; a link at `path` is changed
// itself, never the file it points to.
tl::expected<void, OsError> set_modified_time(const std::filesystem::path& path, const FileTime& t);

}  // namespace tovan::platform
