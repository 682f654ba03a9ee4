/*
 * Owns a file descriptor, opens files and folders into such owners, and hashes an open file. A
 * negative descriptor means the handle is empty.
 */
#include "tovan/platform/file_handle.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "tovan/core/hex.hpp"
#include "tovan/core/sha256.hpp"

namespace tovan::platform {

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  // Without this test, assigning a handle to itself would close its own descriptor.
  if (this != &o) {
    reset();
    native_ = o.release();
  }
  return *this;
}

void FileHandle::reset() {
  if (native_ >= 0) ::close(native_);
  native_ = -1;
}

tl::expected<FileHandle, OsError> open_for_reading(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(last_os_error());
  return FileHandle(fd);
}

tl::expected<FileHandle, OsError> open_real_folder(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A link refused by O_NOFOLLOW can show up as either error, and a plain file gives ENOTDIR;
    // all are reported as access denied.
    if (errno == ELOOP || errno == ENOTDIR) return tl::unexpected(OsError{kErrorAccessDenied});
    return tl::unexpected(last_os_error());
  }
  return FileHandle(fd);
}

tl::expected<std::string, OsError> sha256_hex(const FileHandle& file) {
  Sha256 hash;
  std::vector<char> buf(65536);
  off_t offset = 0;
  while (true) {
    // pread takes its own offset, so hashing starts at the first byte and leaves the handle's file
    // position unmoved.
    ssize_t n = ::pread(file.native(), buf.data(), buf.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(last_os_error());
    if (n == 0) break;
    hash.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    offset += n;
  }
  auto digest = hash.finish();
  if (!digest) return tl::unexpected(OsError{kErrorNotEnoughMemory});
  return hex_lower(*digest);
}

}  // namespace tovan::platform
