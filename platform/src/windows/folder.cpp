#include "tovan/platform/folder.hpp"

#include <windows.h>

namespace tovan::platform {

tl::expected<void, OsError> make_real_folder(const std::filesystem::path& path, unsigned /*mode*/) {
  // A new folder takes its access from its parent (the user's profile), so
  // the Linux mode has nothing to say here.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::CreateDirectoryW(path.c_str(), nullptr)) return {};
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return os_failure(static_cast<std::uint32_t>(::GetLastError()));
    const DWORD attrs = ::GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) continue;  // gone meanwhile: try again
    const bool folder = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (folder && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return {};
    // A link to a folder (or a junction) goes as a folder, without touching
    // what it points to; a file or a file link as a file.
    const BOOL removed = folder ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str());
    if (!removed && ::GetLastError() != ERROR_FILE_NOT_FOUND)
      return os_failure(static_cast<std::uint32_t>(::GetLastError()));
  }
  return os_failure(kErrorAccessDenied);
}

}  // namespace tovan::platform
