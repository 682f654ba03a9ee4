/*
 * Reads from the handle's current position to the end in 64 KiB pieces, moving that position; a
 * failed read drops what was gathered and returns the error.
 */
#include "tovan/platform/file_read.hpp"

#include <windows.h>

#include "win_file.hpp"

namespace tovan::platform {

tl::expected<std::string, OsError> read_whole_file(const FileHandle& file) {
  std::string bytes;
  char buf[65536];
  while (true) {
    DWORD n = 0;
    if (!::ReadFile(win::handle_of(file), buf, sizeof buf, &n, nullptr)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) return bytes;
      return tl::unexpected(last_os_error());
    }
    if (n == 0) return bytes;
    bytes.append(buf, n);
  }
}

}  // namespace tovan::platform
