/*
 * Takes an exclusive lock on a file for the life of an object, and creates private folders.
 */
#include "file_lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovan::platform::detail {

FileLock::FileLock(const std::filesystem::path& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_EX) != 0) {
    // A signal can interrupt the wait, which then starts again.
    if (errno == EINTR) continue;
    ::close(fd_);
    fd_ = -1;
    return;
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

// Parents are made first; an existing folder keeps its mode.
bool make_private_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
  if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
    if (!make_private_folder(parent)) return false;
  }
  // Another process may create the folder first, so EEXIST counts as success if it really is a
  // folder.
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) {
    return std::filesystem::is_directory(dir, ec);
  }
  return false;
}

}  // namespace tovan::platform::detail
