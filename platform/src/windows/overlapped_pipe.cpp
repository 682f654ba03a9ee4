#include "tovan/platform/overlapped_pipe.hpp"

#include <windows.h>

#include "wide.hpp"

namespace tovan::platform {

tl::expected<void*, OsError> open_overlapped_pipe(std::string_view name) {
  // No impersonation of the caller by whoever serves the pipe.
  HANDLE h = ::CreateFileW(win::widen(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (h == INVALID_HANDLE_VALUE) return tl::unexpected(last_os_error());
  return h;
}

}  // namespace tovan::platform
