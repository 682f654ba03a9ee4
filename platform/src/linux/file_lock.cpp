#include "tovan/platform/file_lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "private_folder.hpp"

namespace tovan::platform {

tl::expected<FileLock, std::error_code> FileLock::take(const std::filesystem::path& path, LockKind kind,
                                                       unsigned perms, bool wait) {
  const bool exclusive = kind == LockKind::Exclusive;
  // flock needs only an open file, so whoever may open a lock may hold it
  // and stall its owner: an exclusive lock is never taken through a
  // read-only open, and the file keeps the mode its owner gave it.
  const int fd = exclusive ? ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, perms)
                           : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return tl::unexpected(std::error_code(errno, std::generic_category()));
  FileHandle handle(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return tl::unexpected(std::error_code(errno, std::generic_category()));
  if (!S_ISREG(st.st_mode)) return tl::unexpected(std::make_error_code(std::errc::permission_denied));
  const uid_t me = ::geteuid();
  // A lock file someone else made is theirs to hold: refuse it rather than wait on it.
  if (st.st_uid != me && me != 0) return tl::unexpected(std::make_error_code(std::errc::permission_denied));
  // Lock files of earlier versions were open to everyone: narrow them.
  if (exclusive && st.st_uid == me && (st.st_mode & 07777 & ~perms) != 0 && ::fchmod(fd, perms) != 0)
    return tl::unexpected(std::error_code(errno, std::generic_category()));
  const int op = (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
  while (::flock(fd, op) != 0) {
    if (errno != EINTR) return tl::unexpected(std::error_code(errno, std::generic_category()));
  }
  return FileLock(std::move(handle));
}

tl::expected<FileLock, std::error_code> FileLock::acquire(const std::filesystem::path& path, LockKind kind,
                                                          unsigned perms) {
  return take(path, kind, perms, true);
}

tl::expected<FileLock, std::error_code> FileLock::try_acquire(const std::filesystem::path& path, LockKind kind,
                                                              unsigned perms) {
  return take(path, kind, perms, false);
}

namespace detail {

bool make_private_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
  if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
    if (!make_private_folder(parent)) return false;
  }
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) {
    return std::filesystem::is_directory(dir, ec);
  }
  return false;
}

}  // namespace detail
}  // namespace tovan::platform
