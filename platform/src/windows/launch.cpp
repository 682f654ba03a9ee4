#include "launch.hpp"

#include "wide.hpp"
#include "win_file.hpp"

namespace tovan::platform::win {
namespace {

// One argument as the C runtime's command-line split reads it back.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    line.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    line += c;
  }
  // ...and so are those before the closing quote.
  line.append(slashes * 2, L'\\');
  line += L'"';
}

}  // namespace

std::wstring command_line(const std::vector<std::string>& args) {
  std::wstring line;
  for (const auto& a : args) {
    if (!line.empty()) line += L' ';
    append_quoted(line, win::widen(a));
  }
  return line;
}

namespace {

bool same_file(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x{}, y{};
  return ::GetFileInformationByHandle(a, &x) && ::GetFileInformationByHandle(b, &y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

}  // namespace

tl::expected<std::wstring, OsError> held_path(const FileHandle& program, Owned& lock) {
  const HANDLE h = win::handle_of(program);
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return tl::unexpected(last_os_error());
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(n);
  }
  // The long-path prefix is no program name CreateProcess takes everywhere.
  if (path.starts_with(L"\\\\?\\UNC\\"))
    path = L"\\\\" + path.substr(8);
  else if (path.starts_with(L"\\\\?\\"))
    path = path.substr(4);
  lock.h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (lock.h == INVALID_HANDLE_VALUE) return tl::unexpected(last_os_error());
  if (!same_file(lock.h, h)) return os_failure(kErrorFileNotFound);
  return path;
}

}  // namespace tovan::platform::win
