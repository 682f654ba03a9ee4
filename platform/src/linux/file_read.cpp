/*
 * Reads from the handle's current position to the end of the file and moves that position along,
 * so reading again normally yields an empty string.
 */
#include "tovan/platform/file_read.hpp"

#include <cerrno>
#include <unistd.h>

namespace tovan::platform {

tl::expected<std::string, OsError> read_whole_file(const FileHandle& file) {
  std::string bytes;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(file.native(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(last_os_error());
    if (n == 0) return bytes;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace tovan::platform
