#include "tovan/platform/file_lock.hpp"

#include <windows.h>

#include "private_folder.hpp"
#include "win_file.hpp"

namespace tovan::platform {

tl::expected<FileLock, std::error_code> FileLock::take(const std::filesystem::path& path, LockKind kind,
                                                       unsigned /*perms*/, bool wait) {
  const bool exclusive = kind == LockKind::Exclusive;
  // Every opener shares the file; the lock is a byte range on it, which
  // the system drops when the handle closes, also when the process dies.
  // A link in the lock's place is opened as itself and refused.
  HANDLE h = ::CreateFileW(path.c_str(), exclusive ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           exclusive ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return tl::unexpected(std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    ::CloseHandle(h);
    return tl::unexpected(std::make_error_code(std::errc::permission_denied));
  }
  auto handle = win::own(h);
  if (!handle) return tl::unexpected(std::make_error_code(std::errc::too_many_files_open));
  OVERLAPPED whole{};
  const DWORD flags = (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  if (!::LockFileEx(h, flags, 0, MAXDWORD, MAXDWORD, &whole)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) {
      return tl::unexpected(std::make_error_code(std::errc::operation_would_block));
    }
    return tl::unexpected(std::error_code(static_cast<int>(err), std::system_category()));
  }
  return FileLock(std::move(*handle));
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

// The user's own folders inherit an access list that admits only the user,
// the system and administrators.
bool make_private_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return std::filesystem::is_directory(dir, ec);
}

}  // namespace detail
}  // namespace tovan::platform
