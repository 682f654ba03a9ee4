#pragma once
// UTF-16LE bytes of code units as written, unpaired surrogates included, for
// tests that feed readers what a Windows API could hand them.

#include <string>
#include <string_view>

namespace tovan::testing {

inline std::string utf16_bytes(std::u16string_view units) {
  std::string out;
  for (char16_t u : units) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

}  // namespace tovan::testing
