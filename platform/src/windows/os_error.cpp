/*
 * Turns Windows error codes into readable text and brings errors from other sources into the same
 * numbering. Codes from GetLastError and from the system category are kept as they are, while
 * errno-style values go through a table, so callers handle a single kind of number.
 */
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
  // An unknown code yields no characters and leaves buffer null. Code 5 reads "Access is denied.
  // (os error 5)" once the line break is gone.
  std::string message = n > 0 ? win::narrow(std::wstring_view(buffer, n)) : "Unknown error";
  if (buffer != nullptr) ::LocalFree(buffer);
  // The system's texts end in a line break.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return fmt::format("{} (os error {})", message, code);
}

// Several errno values can share one Windows code, so the mapping cannot be reversed.
OsError os_error_from(const std::error_code& ec) {
  if (ec.category() == std::system_category()) return {static_cast<std::uint32_t>(ec.value())};
  // The C runtime and parts of std::filesystem report errno values.
  struct Pair {
    std::errc errc;
    std::uint32_t code;
  };
  static constexpr Pair kPairs[] = {
      {std::errc::no_such_file_or_directory, kErrorFileNotFound},
      {std::errc::not_a_directory, kErrorPathNotFound},
      {std::errc::permission_denied, kErrorAccessDenied},
      {std::errc::operation_not_permitted, kErrorAccessDenied},
      {std::errc::is_a_directory, kErrorAccessDenied},
      {std::errc::file_exists, kErrorAlreadyExists},
      {std::errc::directory_not_empty, kErrorDirNotEmpty},
      {std::errc::no_space_on_device, kErrorDiskFull},
      {std::errc::invalid_argument, kErrorInvalidParameter},
      {std::errc::filename_too_long, kErrorFilenameExcedRange},
      {std::errc::not_enough_memory, kErrorNotEnoughMemory},
      {std::errc::io_error, kErrorWriteFault},
  };
  if (!ec) return {0};
  for (const auto& p : kPairs)
    if (ec == p.errc) return {p.code};
  // An error outside the table still becomes a failure, never 0.
  return {kErrorGenFailure};
}

// Call it straight after the failure, before another system call replaces the code.
OsError last_os_error() { return {static_cast<std::uint32_t>(::GetLastError())}; }

}  // namespace tovan::platform
