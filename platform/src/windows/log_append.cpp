#include "log_append.hpp"

#include <windows.h>

#include <algorithm>

namespace tovan::platform::detail {

void append_to_file(const std::filesystem::path& file, std::string_view bytes) noexcept {
  // Append access alone makes every write land at the end, as O_APPEND does.
  // Sharing delete lets the rotation rename the file while a reader has it.
  HANDLE h = ::CreateFileW(file.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  while (!bytes.empty()) {
    DWORD n = 0;
    const auto want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(h, bytes.data(), want, &n, nullptr) || n == 0) break;
    bytes.remove_prefix(n);
  }
  ::CloseHandle(h);
}

}  // namespace tovan::platform::detail
