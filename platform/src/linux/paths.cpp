/*
 * Works out the per-user data folders from environment values, and a shared one from a given root.
 * The functions ending in _from only compute from their arguments; their wrappers read the
 * environment and, on success, pass the folder to adopt_old_app_folder() before returning it.
 */
#include "tovan/platform/paths.hpp"
#include "tovan/platform/system_root.hpp"

#include <cstdlib>

namespace tovan::platform {
namespace fs = std::filesystem;

tl::expected<fs::path, std::error_code> data_folder_from(const char* xdg_config_home,
                                                         const char* home) {
  // A relative value would follow the current folder around; ignore it.
  if (xdg_config_home != nullptr && xdg_config_home[0] == '/')
    return fs::path(xdg_config_home) / kAppFolderName;
  // With XDG_CONFIG_HOME "conf" and HOME "/home/a" the result is kAppFolderName under
  // /home/a/.config.
  if (home != nullptr && home[0] == '/') return fs::path(home) / ".config" / kAppFolderName;
  return tl::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
}

tl::expected<fs::path, std::error_code> data_folder() {
  auto folder = data_folder_from(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
  if (folder) adopt_old_app_folder(*folder);
  return folder;
}

tl::expected<fs::path, std::error_code> local_data_folder_from(const char* xdg_data_home, const char* home) {
  // An unset, empty or relative value falls through to HOME. If that is no use either, the caller
  // gets an error.
  if (xdg_data_home != nullptr && xdg_data_home[0] == '/') return fs::path(xdg_data_home) / kAppFolderName;
  if (home != nullptr && home[0] == '/') return fs::path(home) / ".local" / "share" / kAppFolderName;
  return tl::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
}

tl::expected<fs::path, std::error_code> local_data_folder() {
  auto folder = local_data_folder_from(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
  if (folder) adopt_old_app_folder(*folder);
  return folder;
}

fs::path program_data_folder(const fs::path& root) { return root / "ProgramData"; }

}  // namespace tovan::platform
