#include "tovan/platform/paths.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

namespace tovan::platform {
namespace fs = std::filesystem;
namespace {

// The user's folder `id` with the application's folder under it, the old
// one moved there first.
tl::expected<fs::path, std::error_code> app_folder_under(REFKNOWNFOLDERID id) {
  wchar_t* found = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &found);
  if (FAILED(hr) || found == nullptr) {
    ::CoTaskMemFree(found);
    return tl::unexpected(std::error_code(static_cast<int>(hr), std::system_category()));
  }
  fs::path folder = fs::path(found) / kAppFolderName;
  ::CoTaskMemFree(found);
  adopt_old_app_folder(folder);
  return folder;
}

}  // namespace

tl::expected<fs::path, std::error_code> data_folder() { return app_folder_under(FOLDERID_RoamingAppData); }

tl::expected<fs::path, std::error_code> local_data_folder() { return app_folder_under(FOLDERID_LocalAppData); }

}  // namespace tovan::platform
