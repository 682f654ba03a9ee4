/*
 * Reads a whole file by path and reduces the failures to two: Missing when the file or its path
 * isn't there, Unreadable for everything else, including a failed read after opening.
 */
#include "tovan/platform/file_read.hpp"

namespace tovan::platform {

tl::expected<std::string, ReadFailure> read_whole_file(const std::filesystem::path& path) {
  auto file = open_for_reading(path);
  if (!file) {
    const auto code = file.error().code;
    if (code == kErrorFileNotFound || code == kErrorPathNotFound) return tl::unexpected(ReadFailure::Missing);
    return tl::unexpected(ReadFailure::Unreadable);
  }
  // A folder opens but does not read.
  auto bytes = read_whole_file(*file);
  if (!bytes) return tl::unexpected(ReadFailure::Unreadable);
  return std::move(*bytes);
}

}  // namespace tovan::platform
