/*
 * Picks the root directory from an environment variable, or the built-in default when that is
 * unset, empty or relative.
 */
#include "tovan/platform/system_root.hpp"

#include <cstdlib>
#include <string>

#ifndef TOVAN_SYSTEM_ROOT_DEFAULT
#define TOVAN_SYSTEM_ROOT_DEFAULT "/var/lib/tovan"
#endif

namespace tovan::platform {

std::filesystem::path system_root_from(const char* value) {
  if (value != nullptr && value[0] != '\0' && std::filesystem::path(value).is_absolute())
    return std::filesystem::path(value).lexically_normal();
  return TOVAN_SYSTEM_ROOT_DEFAULT;
}

const std::filesystem::path& system_root() {
  // Read once, at the first call; later changes to the environment have no effect.
  static const std::filesystem::path root =
      system_root_from(std::getenv(std::string(kSystemRootVariable).c_str()));
  return root;
}

}  // namespace tovan::platform
