#pragma once
#include <string_view>

namespace tovan::helper {

// The SHA-256 of the proxy core this build ships with (a build setting).
extern const std::string_view kPinnedCoreDigest;

}  // namespace tovan::helper
