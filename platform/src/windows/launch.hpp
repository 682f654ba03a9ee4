#pragma once
// What starting a program takes on Windows, for the process starts and the
// elevated ones alike.

#include <windows.h>

#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "tovan/platform/file_handle.hpp"

namespace tovan::platform::win {

// Closes a handle at the end of a scope.
struct Owned {
  HANDLE h = nullptr;
  Owned() = default;
  explicit Owned(HANDLE handle) : h(handle) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  HANDLE release() {
    HANDLE out = h;
    h = nullptr;
    return out;
  }
};

// The arguments as one command line that the C runtime's split reads back
// as given.
std::wstring command_line(const std::vector<std::string>& args);

// The path of the opened file, and that path opened into `lock` so that
// nobody can write, rename or delete the file until the lock goes; fails
// when the path names another file by now.
tl::expected<std::wstring, OsError> held_path(const FileHandle& program, Owned& lock);

}  // namespace tovan::platform::win
