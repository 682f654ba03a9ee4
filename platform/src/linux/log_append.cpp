/*
 * Appends bytes to a file, creating it if needed, and gives up silently on errors other than
 * EINTR.
 */
#include "log_append.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace tovan::platform::detail {

void append_to_file(const std::filesystem::path& file, std::string_view bytes) noexcept {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  while (!bytes.empty()) {
    // After 60 of 100 bytes the loop writes the remaining 40.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace tovan::platform::detail
