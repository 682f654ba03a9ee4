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
  int fd = exclusive ? ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, perms) : -1;
  if (fd < 0 && (!exclusive || errno == EACCES || errno == EROFS))
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return tl::unexpected(std::error_code(errno, std::generic_category()));
  FileHandle handle(fd);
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
