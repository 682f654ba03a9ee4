#pragma once
// The one whole-file reader.

#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "tovan/platform/file_handle.hpp"
#include "tovan/platform/os_error.hpp"

namespace tovan::platform {

enum class ReadFailure { Missing, Unreadable };

// The whole file, or why not. A folder is unreadable.
tl::expected<std::string, ReadFailure> read_whole_file(const std::filesystem::path& path);

// The rest of an open file, from where it stands to its end: for callers
// that check the file they opened before reading it.
tl::expected<std::string, OsError> read_whole_file(const FileHandle& file);

// The whole file, or nothing when it is missing or cannot be read.
inline std::optional<std::string> read_file(const std::filesystem::path& path) {
  auto r = read_whole_file(path);
  return r ? std::optional<std::string>(std::move(*r)) : std::nullopt;
}

}  // namespace tovan::platform
