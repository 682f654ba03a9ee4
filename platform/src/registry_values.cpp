/*
 * Converts registry values to and from UTF-8 text and 32-bit numbers, working on the raw bytes of
 * the value. The readers refuse a type they do not handle; the writers produce kRegSz and
 * kRegDword.
 */
#include "tovan/platform/registry_values.hpp"

#include "tovan/core/utf8.hpp"

namespace tovan::platform {
namespace {

constexpr std::uint32_t kRegDwordBigEndian = 5;


}  // namespace

tl::expected<std::string, OsError> registry_text(const RegValue& value) {
  if (value.type != kRegSz && value.type != kRegExpandSz && value.type != kRegMultiSz)
    return tl::unexpected(OsError{kErrorBadFileType});
  std::string text = utf8::from_utf16le(value.data);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  // Multi-string data "a\0b\0\0" has lost its trailing zeros by now and becomes "a\nb".
  if (value.type == kRegMultiSz)
    for (char& c : text)
      if (c == '\0') c = '\n';
  return text;
}

tl::expected<std::uint32_t, OsError> registry_number(const RegValue& value) {
  if (value.type != kRegDword && value.type != kRegDwordBigEndian) return os_failure(kErrorBadFileType);
  if (value.data.size() != 4) return os_failure(kErrorInvalidData);
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) {
    // Takes the most significant byte first: bytes 34 12 00 00 give 0x1234 as kRegDword and
    // 0x34120000 as big-endian.
    const int at = value.type == kRegDword ? 3 - i : i;
    n = (n << 8) | static_cast<unsigned char>(value.data[static_cast<std::size_t>(at)]);
  }
  return n;
}

RegValue text_value(std::string_view text) {
  std::string bytes = utf8::to_utf16le(text);
  // Registry strings end with a UTF-16 zero, which is two bytes.
  bytes.append(2, '\0');
  return {kRegSz, std::move(bytes)};
}

RegValue number_value(std::uint32_t number) {
  std::string bytes(4, '\0');
  for (std::size_t i = 0; i < 4; ++i) bytes[i] = static_cast<char>((number >> (8 * i)) & 0xFF);
  return {kRegDword, std::move(bytes)};
}

}  // namespace tovan::platform
