/*
 * Owns file descriptors and answers questions about open files. The open functions differ in what
 * they accept, from any readable path to a regular file of the user's own; the rest take the
 * resulting handle, so they keep asking about the same file even if its path is replaced. Reading
 * and hashing use pread from offset 0 and leave the handle's position alone.
 */
#include "tovan/platform/file_handle.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "tovan/core/hex.hpp"
#include "tovan/core/sha256.hpp"

namespace tovan::platform {

// Without the self check, reset() would close the descriptor being moved.
FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    reset();
    native_ = o.release();
  }
  return *this;
}

// 0 is a valid descriptor, so -1 marks an empty handle and a second reset does nothing.
void FileHandle::reset() {
  if (native_ >= 0) ::close(native_);
  native_ = -1;
}

tl::expected<FileHandle, OsError> open_for_reading(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(last_os_error());
  return FileHandle(fd);
}

// Accepts only a regular file that belongs to the effective user and that group and others cannot
// write: 0644 passes, 0664 is denied. The checks look at the open descriptor, so swapping the path
// in between changes nothing.
tl::expected<FileHandle, OsError> open_own_file(const std::filesystem::path& path) {
  // Non-blocking: a pipe in the file's place is refused, not waited on.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return tl::unexpected(OsError{kErrorAccessDenied});
    return tl::unexpected(last_os_error());
  }
  // From here each return closes the descriptor unless it hands the handle over.
  FileHandle file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return tl::unexpected(last_os_error());
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return tl::unexpected(OsError{kErrorAccessDenied});
  return file;
}

tl::expected<FileHandle, OsError> open_real_folder(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A symbolic link at the last path component may show up as either error.
    if (errno == ELOOP || errno == ENOTDIR) return tl::unexpected(OsError{kErrorAccessDenied});
    return tl::unexpected(last_os_error());
  }
  return FileHandle(fd);
}

tl::expected<std::uint64_t, OsError> file_length(const FileHandle& file) {
  struct stat st {};
  if (::fstat(file.native(), &st) != 0) return tl::unexpected(last_os_error());
  if (st.st_size < 0) return tl::unexpected(OsError{kErrorInvalidData});
  return static_cast<std::uint64_t>(st.st_size);
}

tl::expected<FileIdentity, OsError> file_identity(const FileHandle& file) {
  struct stat st {};
  if (::fstat(file.native(), &st) != 0) return tl::unexpected(last_os_error());
  auto at = [](const timespec& t) {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
  };
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size), at(st.st_mtim), at(st.st_ctim)};
}

// Returns exactly length bytes or an error. A file that ends early gives kErrorReadFault, which
// read_key relies on to tell a shortened key file from a failed read.
tl::expected<std::string, OsError> read_from_start(const FileHandle& file, std::uint64_t length) {
  if (length > static_cast<std::uint64_t>(PTRDIFF_MAX)) return tl::unexpected(OsError{kErrorNotEnoughMemory});
  std::string out(static_cast<std::size_t>(length), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(file.native(), out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(last_os_error());
    if (n == 0) return tl::unexpected(OsError{kErrorReadFault});
    done += static_cast<std::size_t>(n);
  }
  return out;
}

tl::expected<std::string, OsError> sha256_hex(const FileHandle& file) {
  Sha256 hash;
  std::vector<char> buf(65536);
  off_t offset = 0;
  while (true) {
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
