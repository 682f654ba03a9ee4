#include "tovan/platform/os_error.hpp"

#include <windows.h>

#include <fmt/format.h>

#include "wide.hpp"

namespace tovan::platform {

std::string OsError::text() const {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                   reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message = n > 0 ? win::narrow(std::wstring_view(buffer, n)) : "Unknown error";
  if (buffer != nullptr) ::LocalFree(buffer);
  // The system's texts end in a line break.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return fmt::format("{} (os error {})", message, code);
}

OsError last_os_error() { return {static_cast<std::uint32_t>(::GetLastError())}; }

}  // namespace tovan::platform
