/*
 * Turns a text into a QR code drawn as SVG: a light square with a single dark path over it. The
 * encoder library yields a grid of modules, and each horizontal run of dark ones becomes one
 * rectangle, which keeps the path short. Empty text, or text the encoder cannot fit, gives no
 * result.
 */
#include "tovan/app/commands/qr_svg.hpp"

#include <memory>

#include <fmt/format.h>
#include <qrencode.h>

namespace tovan::app {

namespace {

constexpr int kQuietZone = 4;
constexpr int kMinPixels = 220;

struct FreeQr {
  void operator()(QRcode* q) const { QRcode_free(q); }
};
using QrPtr = std::unique_ptr<QRcode, FreeQr>;

QrPtr encode(std::string_view text) {
  // The string encoder picks the shortest mix of modes but stops at a NUL;
  // such a text goes in as plain bytes.
  if (text.find('\0') == std::string_view::npos) {
    // The encoder needs a terminating NUL, which a string_view does not promise.
    const std::string z(text);
    return QrPtr(QRcode_encodeString(z.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  }
  return QrPtr(QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                                 QR_ECLEVEL_M));
}

}  // namespace

std::optional<std::string> qr_svg(std::string_view text, QrColours colours) {
  if (text.empty()) return std::nullopt;
  QrPtr qr = encode(text);
  if (!qr) return std::nullopt;
  const int n = qr->width;
  const int across = n + 2 * kQuietZone;
  // Pixels per module, rounded up so the picture is at least the minimum width. A 25-module code
  // is 33 across with its margins, so m is (220 + 32) / 33 = 7 and the size 231.
  const int m = std::max(1, (kMinPixels + across - 1) / across);
  const int size = across * m;

  std::string path;
  for (int y = 0; y < n; ++y) {
    // The modules lie row by row, one byte each, and the lowest bit tells dark from light.
    const unsigned char* row = qr->data + static_cast<std::size_t>(y) * static_cast<std::size_t>(n);
    for (int x = 0; x < n;) {
      if (!(row[x] & 1)) {
        ++x;
        continue;
      }
      int run = 1;
      while (x + run < n && (row[x + run] & 1)) ++run;
      // With m at 7, a run of 7 dark modules from the top left corner gives M28 28h49v7h-49z.
      fmt::format_to(std::back_inserter(path), "M{} {}h{}v{}h-{}z", (x + kQuietZone) * m, (y + kQuietZone) * m,
                     run * m, m, run * m);
      x += run;
    }
  }
  return fmt::format(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="{0}" height="{0}" viewBox="0 0 {0} {0}" shape-rendering="crispEdges">)"
      R"(<rect width="{0}" height="{0}" fill="{1}"/><path fill="{2}" d="{3}"/></svg>)",
      size, colours.light, colours.dark, path);
}

}  // namespace tovan::app
