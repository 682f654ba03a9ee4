/*
 * Looks up Brotli-packed assets by key and unpacks them whole into memory. Around that lookup, one
 * helper vets a request path and turns it into a key, and another picks a content type from a
 * key's ending. The functions share no state, and a refused path, an unknown key or a damaged
 * stream comes back as an empty optional.
 */
#include "tovan/shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace tovan::shell {

std::optional<std::string> find_asset(std::span<const StoredAsset> table, std::string_view key) {
  const auto it = std::find_if(table.begin(), table.end(),
                               [&](const StoredAsset& a) { return a.key == key; });
  if (it == table.end()) return std::nullopt;

  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  out.reserve(it->size);
  std::array<uint8_t, 4096> buf;
  size_t in_left = it->packed.size();
  const uint8_t* in = it->packed.data();
  for (;;) {
    size_t out_left = buf.size();
    uint8_t* next = buf.data();
    const auto r =
        BrotliDecoderDecompressStream(state.get(), &in_left, &in, &out_left, &next, nullptr);
    // Kept before the result is examined, since the last bytes arrive together with SUCCESS. If
    // 904 bytes were written, out_left is 3192 and 4096 - 3192 = 904 are appended.
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - out_left);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // damaged, or the stream ends early
  }
  // A table whose recorded size disagrees was not made from this stream.
  if (out.size() != it->size || in_left != 0) return std::nullopt;
  return out;
}

std::optional<std::string> asset_key_for_path(std::string_view path) {
  if (path.empty() || path == "/") return std::string("/index.html");
  if (path.front() != '/') return std::nullopt;
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    // Refusing '%' means an encoded "%2e%2e" can't get past the segment check below.
    if (u < 0x21 || u >= 0x7f || c == '\\' || c == '%') return std::nullopt;
  }
  size_t start = 1;
  while (start <= path.size()) {
    // The last segment has no slash after it, so npos is cut to the length. "/a/" gives "a", then
    // an empty segment at 3, and is refused.
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view seg = path.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    start = end + 1;
  }
  return std::string(path);
}

std::string_view content_type(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},  {".js", "text/javascript"}, {".css", "text/css"},
      {".woff2", "font/woff2"}, {".png", "image/png"},      {".svg", "image/svg+xml"},
      {".json", "application/json"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (key.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

}  // namespace tovan::shell
