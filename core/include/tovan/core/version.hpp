#pragma once
#include <string_view>

namespace tovan {

// The application's version, as the start line and the update check show it.
inline constexpr std::string_view kAppVersion = "1.1.4";

}  // namespace tovan
