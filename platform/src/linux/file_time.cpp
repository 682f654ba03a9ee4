/*
 * Gets and sets a file's modification time as seconds plus nanoseconds.
 */
#include "tovan/platform/file_time.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace tovan::platform {

// Follows a symbolic link to the file behind it.
tl::expected<FileTime, OsError> modified_time(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return tl::unexpected(last_os_error());
  return FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                  static_cast<std::int32_t>(st.st_mtim.tv_nsec)};
}

tl::expected<void, OsError> set_modified_time(const std::filesystem::path& path, const FileTime& t) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  // Leaves the access time as it is; tv_sec is then ignored.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(t.seconds);
  times[1].tv_nsec = t.nanoseconds;
  // On a symbolic link this sets the time of the link itself.
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return tl::unexpected(last_os_error());
  return {};
}

}  // namespace tovan::platform
