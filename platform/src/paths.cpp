#include "tovan/platform/paths.hpp"

namespace tovan::platform {
namespace fs = std::filesystem;

void adopt_old_app_folder(const fs::path& folder) {
  const fs::path old = folder.parent_path() / kOldAppFolderName;
  std::error_code ec;
  // Anything in the new name's place, or a place that cannot be looked at, stays.
  if (fs::symlink_status(folder, ec).type() != fs::file_type::not_found) return;
  if (!fs::is_directory(fs::symlink_status(old, ec))) return;
  fs::rename(old, folder, ec);
}

}  // namespace tovan::platform
