#include "tovan/platform/paths.hpp"
#include "tovan/platform/system_root.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

namespace tovan::platform {
namespace fs = std::filesystem;
namespace {

tl::expected<fs::path, std::error_code> known_folder(REFKNOWNFOLDERID id) {
  wchar_t* found = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &found);
  if (FAILED(hr) || found == nullptr) {
    ::CoTaskMemFree(found);
    return tl::unexpected(std::error_code(static_cast<int>(hr), std::system_category()));
  }
  fs::path folder(found);
  ::CoTaskMemFree(found);
  return folder;
}

// The user's folder `id` with the application's folder under it, the old
// one moved there first.
tl::expected<fs::path, std::error_code> app_folder_under(REFKNOWNFOLDERID id) {
  auto folder = known_folder(id);
  if (!folder) return folder;
  *folder /= kAppFolderName;
  adopt_old_app_folder(*folder);
  return folder;
}

}  // namespace

tl::expected<fs::path, std::error_code> data_folder() { return app_folder_under(FOLDERID_RoamingAppData); }

tl::expected<fs::path, std::error_code> local_data_folder() { return app_folder_under(FOLDERID_LocalAppData); }

// The system's own folder: the root of the Linux stand-ins has no say here.
fs::path program_data_folder(const fs::path& /*root*/) {
  auto folder = known_folder(FOLDERID_ProgramData);
  return folder ? *folder : fs::path(L"C:\\ProgramData");
}

}  // namespace tovan::platform
