#pragma once
// A FileHandle holds a C runtime descriptor over the Win32 handle, so the
// seam's handle type is one on both systems.

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include <tl/expected.hpp>

#include "tovan/platform/file_handle.hpp"

namespace tovan::platform::win {

// Takes ownership of `h`; the handle is closed when that fails.
tl::expected<FileHandle, OsError> own(HANDLE h);
HANDLE handle_of(const FileHandle& file);
// Up to `size` bytes at `offset`; 0 at the end of the file.
tl::expected<std::size_t, OsError> read_at(const FileHandle& file, char* out, std::size_t size, std::uint64_t offset);

}  // namespace tovan::platform::win
