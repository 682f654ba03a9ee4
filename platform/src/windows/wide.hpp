#pragma once
// The seam speaks UTF-8; Win32's wide functions take UTF-16.

#include <string>
#include <string_view>

namespace tovan::platform::win {

// Invalid UTF-8 becomes U+FFFD, as the system's own conversion does.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

}  // namespace tovan::platform::win
