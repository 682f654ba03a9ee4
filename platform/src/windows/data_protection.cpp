#include "tovan/platform/data_protection.hpp"

#include <windows.h>
#include <dpapi.h>

#include <climits>

namespace tovan::platform {
namespace {

DATA_BLOB blob_of(std::string_view bytes) {
  return {static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

std::string take(DATA_BLOB& out) {
  std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  return bytes;
}

// The system's blob opens with bytes appended to it, so ours carries the
// blob's length in front (4 bytes, little-endian) and opens only when whole.
constexpr std::size_t kLengthBytes = 4;

std::string framed(const std::string& sealed) {
  std::string out(kLengthBytes, '\0');
  for (std::size_t i = 0; i < kLengthBytes; ++i) out[i] = static_cast<char>((sealed.size() >> (8 * i)) & 0xFF);
  return out + sealed;
}

std::optional<std::string_view> unframed(std::string_view blob) {
  if (blob.size() < kLengthBytes) return std::nullopt;
  std::size_t length = 0;
  for (std::size_t i = 0; i < kLengthBytes; ++i) length |= std::size_t{static_cast<unsigned char>(blob[i])} << (8 * i);
  if (length != blob.size() - kLengthBytes) return std::nullopt;
  return blob.substr(kLengthBytes);
}

}  // namespace

std::optional<std::string> WinDataProtection::protect(std::string_view plain) {
  if (plain.size() > INT_MAX) return std::nullopt;
  DATA_BLOB in = blob_of(plain);
  DATA_BLOB out{};
  // No prompt can be shown: the callers run without a window of their own.
  if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return std::nullopt;
  }
  return framed(take(out));
}

std::optional<std::string> WinDataProtection::unprotect(std::string_view blob) {
  if (blob.size() > INT_MAX) return std::nullopt;
  const auto sealed = unframed(blob);
  if (!sealed) return std::nullopt;
  DATA_BLOB in = blob_of(*sealed);
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return std::nullopt;
  }
  return take(out);
}

}  // namespace tovan::platform
