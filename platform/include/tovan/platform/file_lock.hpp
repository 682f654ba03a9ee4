#pragma once
// The one lock on a file, held across processes while the object lives.

#include <filesystem>
#include <system_error>

#include <tl/expected.hpp>

#include "tovan/platform/file_handle.hpp"

namespace tovan::platform {

enum class LockKind { Shared, Exclusive };

class FileLock {
 public:
  FileLock() = default;  // holds nothing

  // Waits until the lock on `path` is held. An exclusive lock creates the
  // file with `perms` when missing (an existing one of the caller's is
  // narrowed to `perms`) and needs the right to write it: without that it
  // fails with permission_denied, never falls back to reading. A shared lock
  // needs the file to exist. A link in the file's place, or a file of
  // another user (unless the caller is root), is refused.
  static tl::expected<FileLock, std::error_code> acquire(const std::filesystem::path& path, LockKind kind,
                                                         unsigned perms = 0600);
  // The same without waiting: would_block when someone else holds it.
  static tl::expected<FileLock, std::error_code> try_acquire(const std::filesystem::path& path,
                                                             LockKind kind, unsigned perms = 0600);

  bool held() const { return handle_.valid(); }
  void release() { handle_.reset(); }

 private:
  explicit FileLock(FileHandle handle) : handle_(std::move(handle)) {}
  static tl::expected<FileLock, std::error_code> take(const std::filesystem::path& path, LockKind kind,
                                                      unsigned perms, bool wait);
  FileHandle handle_;
};

}  // namespace tovan::platform
