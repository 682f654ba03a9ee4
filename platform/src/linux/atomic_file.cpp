#include "tovan/platform/atomic_file.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tovan/platform/file_read.hpp"

namespace tovan::platform {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The rename is only durable once the folder entry itself is on disk.
void sync_parent(const std::filesystem::path& target) {
  auto parent = target.parent_path();
  if (parent.empty()) parent = ".";
  int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// Puts the temporary file in the target's place. ext4 starts writing a file
// out when it is renamed over another (milliseconds for megabytes), so that a
// power loss leaves the old file or the new. A file for this run needs no
// such write: it trades places with the target instead, and the old bytes
// left at the temporary name go.
int put_in_place(const std::filesystem::path& tmp, const std::filesystem::path& target, Lasting lasting) {
  if (lasting != Lasting::this_run) return ::rename(tmp.c_str(), target.c_str());
  auto exchange = [&] { return ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE); };
  // No target yet, or a file system without the exchange.
  if (exchange() != 0) return ::rename(tmp.c_str(), target.c_str());
  if (::unlink(tmp.c_str()) == 0) return 0;
  // What stood at the target was no file (a folder): as a rename would have
  // refused it, put it back.
  const int err = errno;
  (void)exchange();
  errno = err;
  return -1;
}

}  // namespace

std::filesystem::path atomic_temp_path(const std::filesystem::path& target) {
  auto tmp = target;
  tmp.replace_extension("tmp");
  return tmp;
}

namespace {

// Writes the temporary file, gives it `modified` when set, and renames it over
// the target.
tl::expected<void, std::error_code> replace(const std::filesystem::path& target, std::string_view bytes,
                                            unsigned mode, const struct timespec* modified, Lasting lasting) {
  const bool sync = lasting == Lasting::power_loss;
  const auto tmp = atomic_temp_path(target);
  // A file already at the temporary name is stale or planted: a hard link
  // there would carry the bytes into whatever it links to. Only a file made
  // here and now is written.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return tl::unexpected(last_error());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  static_cast<mode_t>(mode));
  if (fd < 0) return tl::unexpected(last_error());
  bool ok = write_all(fd, bytes);
  if (ok && modified) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, *modified};
    ok = ::futimens(fd, times) == 0;
  }
  if (!ok || (sync && ::fsync(fd) != 0)) {
    auto ec = last_error();
    ::close(fd);
    ::unlink(tmp.c_str());
    return tl::unexpected(ec);
  }
  if (::close(fd) != 0 || put_in_place(tmp, target, lasting) != 0) {
    auto ec = last_error();
    ::unlink(tmp.c_str());
    return tl::unexpected(ec);
  }
  if (sync) sync_parent(target);
  return {};
}

}  // namespace

tl::expected<void, std::error_code> atomic_write(const std::filesystem::path& target,
                                                 std::string_view bytes, unsigned mode, Lasting lasting) {
  return replace(target, bytes, mode, nullptr, lasting);
}

tl::expected<void, std::error_code> atomic_copy(const std::filesystem::path& source,
                                                const std::filesystem::path& target, unsigned mode) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return tl::unexpected(last_error());
  auto bytes = read_whole_file(source);
  if (!bytes) return tl::unexpected(std::make_error_code(std::errc::io_error));
  return replace(target, *bytes, mode, &st.st_mtim, Lasting::power_loss);
}

}  // namespace tovan::platform
