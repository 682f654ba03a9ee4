#pragma once
// A text drawn as a QR code in an SVG document, for a phone to scan.

#include <optional>
#include <string>
#include <string_view>

namespace tovan::app {

struct QrColours {
  std::string_view dark;   // "#rrggbb"
  std::string_view light;
};

inline constexpr QrColours kShareColours{"#14161B", "#FFFFFF"};
inline constexpr QrColours kContactColours{"#22703c", "#f6f8f1"};

// Error correction M, the smallest version, the shortest mix of encoding
// modes, a 4-module quiet zone; square, at least 220 pixels across, with
// crisp edges. None when the text does not fit the largest version.
std::optional<std::string> qr_svg(std::string_view text, QrColours colours);

}  // namespace tovan::app
