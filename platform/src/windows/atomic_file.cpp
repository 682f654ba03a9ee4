#include "tovan/platform/atomic_file.hpp"

#include <windows.h>

#include <climits>

#include "tovan/platform/file_read.hpp"

namespace tovan::platform {
namespace {

std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

bool write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    const auto want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(file, bytes.data(), want, &n, nullptr)) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

// Writes the temporary file, gives it `modified` when set, and moves it over
// the target; for a file that must outlast a power loss the move is written
// through before it returns, so the new name is on disk as well as the bytes.
tl::expected<void, std::error_code> replace(const std::filesystem::path& target, std::string_view bytes,
                                            const FILETIME* modified, Lasting lasting) {
  const bool sync = lasting == Lasting::power_loss;
  const auto tmp = atomic_temp_path(target);
  // A file already at the temporary name is stale or planted: only a file
  // made here and now is written (a hard link there would carry the bytes on).
  if (!::DeleteFileW(tmp.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) return tl::unexpected(last_error());
  HANDLE file = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return tl::unexpected(last_error());
  bool ok = write_all(file, bytes);
  if (ok && modified != nullptr) ok = ::SetFileTime(file, nullptr, nullptr, modified) != 0;
  if (!ok || (sync && !::FlushFileBuffers(file))) {
    const auto ec = last_error();
    ::CloseHandle(file);
    ::DeleteFileW(tmp.c_str());
    return tl::unexpected(ec);
  }
  ::CloseHandle(file);
  const DWORD through = sync ? MOVEFILE_WRITE_THROUGH : 0;
  if (!::MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | through)) {
    const auto ec = last_error();
    ::DeleteFileW(tmp.c_str());
    return tl::unexpected(ec);
  }
  return {};
}

}  // namespace

std::filesystem::path atomic_temp_path(const std::filesystem::path& target) {
  auto tmp = target;
  tmp.replace_extension("tmp");
  return tmp;
}

// Windows gives a new file the folder's inherited access list: `mode` has no
// part there.
tl::expected<void, std::error_code> atomic_write(const std::filesystem::path& target, std::string_view bytes,
                                                 unsigned /*mode*/, Lasting lasting) {
  return replace(target, bytes, nullptr, lasting);
}

tl::expected<void, std::error_code> atomic_copy(const std::filesystem::path& source,
                                                const std::filesystem::path& target, unsigned /*mode*/) {
  WIN32_FILE_ATTRIBUTE_DATA info{};
  if (!::GetFileAttributesExW(source.c_str(), GetFileExInfoStandard, &info)) return tl::unexpected(last_error());
  auto bytes = read_whole_file(source);
  if (!bytes) return tl::unexpected(std::make_error_code(std::errc::io_error));
  return replace(target, *bytes, &info.ftLastWriteTime, Lasting::power_loss);
}

}  // namespace tovan::platform
