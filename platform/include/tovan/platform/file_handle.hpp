#pragma once
// An open file or folder, owned: closed when the handle goes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include <tl/expected.hpp>

#include "tovan/platform/os_error.hpp"

namespace tovan::platform {

class FileHandle {
 public:
  FileHandle() = default;
  // Takes ownership of an operating-system descriptor (platform code only).
  explicit FileHandle(int native) : native_(native) {}
  FileHandle(FileHandle&& o) noexcept : native_(o.release()) {}
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }

  bool valid() const { return native_ >= 0; }
  int native() const { return native_; }
  int release() {
    int n = native_;
    native_ = -1;
    return n;
  }
  void reset();

 private:
  int native_ = -1;
};

// Opens an existing file for reading.
tl::expected<FileHandle, OsError> open_for_reading(const std::filesystem::path& path);

// Opens an existing file for reading only when it is the user's own: a
// regular file, opened as itself and not through a link, owned by the user
// the program runs as and writable by no other (on Windows, the system and
// the administrators may own or write it: they can do anything anyway).
// Anything else is refused with 5 (access denied); a missing file is 2.
tl::expected<FileHandle, OsError> open_own_file(const std::filesystem::path& path);

// Opens an existing folder; a link or anything but a folder in its place is
// refused with 5 (access denied) without being followed.
tl::expected<FileHandle, OsError> open_real_folder(const std::filesystem::path& path);

// The length of the open file.
tl::expected<std::uint64_t, OsError> file_length(const FileHandle& file);

// Exactly `length` bytes from the start of the file; a shorter file is a
// read fault (30).
tl::expected<std::string, OsError> read_from_start(const FileHandle& file, std::uint64_t length);

// The SHA-256 of the file's whole content, from its start, in lowercase hex.
tl::expected<std::string, OsError> sha256_hex(const FileHandle& file);

// One version of an open file: which file it is (volume and file number), its
// length and its last write and change times. Every write to the file moves
// its change time, but only to the system clock's coarse tick: two writes in
// one tick may leave the same identity.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  std::uint64_t length = 0;
  std::chrono::system_clock::time_point written;
  std::chrono::system_clock::time_point changed;
  bool operator==(const FileIdentity&) const = default;
};
tl::expected<FileIdentity, OsError> file_identity(const FileHandle& file);

}  // namespace tovan::platform
