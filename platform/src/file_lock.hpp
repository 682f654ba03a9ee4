#pragma once
// An exclusive advisory lock on a file, held across processes for one scope.

#include <filesystem>

namespace tovan::platform::detail {

class FileLock {
 public:
  // Blocks until the lock on `path` (created with mode 0600 if missing) is held.
  explicit FileLock(const std::filesystem::path& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Creates `dir` and its parents; new folders get mode 0700.
bool make_private_folder(const std::filesystem::path& dir);

}  // namespace tovan::platform::detail
