/*
 * Makes sure a real folder stands at a path, removing a file or link found there.
 */
#include "tovan/platform/folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace tovan::platform {

tl::expected<void, OsError> make_real_folder(const std::filesystem::path& path, unsigned mode) {
  // The second round retries mkdir after the obstacle is gone.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return {};
    if (errno != EEXIST) return tl::unexpected(last_os_error());
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile: try again
    // An existing folder keeps its mode.
    if (S_ISDIR(st.st_mode)) return {};
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return tl::unexpected(last_os_error());
  }
  return tl::unexpected(OsError{kErrorAccessDenied});
}

}  // namespace tovan::platform
