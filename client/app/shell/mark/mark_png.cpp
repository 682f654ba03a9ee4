// tovan-mark-png DIR SIZE...: writes the mark as DIR/mark-SIZE.png for each
// size, the pictures the Windows build packs into the program's icon.

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "mark.hpp"

// The arguments are handled in order and the first failure ends the run, so pictures already
// written stay. A bad argument returns 2, a failed write 1.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: tovan-mark-png DIR SIZE...\n");
    return 2;
  }
  const std::string dir = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string_view text = argv[i];
    int size = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
    // from_chars stops at the first character it can't use, so the end must be checked too: "64px"
    // parses as 64 with `end` at the p, and is refused.
    if (ec != std::errc{} || end != text.data() + text.size() || size < 1 || size > 1024) {
      std::fprintf(stderr, "tovan-mark-png: not a size from 1 to 1024: %s\n", argv[i]);
      return 2;
    }
    const std::string file = dir + "/mark-" + std::string(text) + ".png";
    cairo_surface_t* surface = tovan::shell::draw_mark_surface(size);
    const cairo_status_t written = cairo_surface_write_to_png(surface, file.c_str());
    // Destroyed before the status is looked at, so the failure return below doesn't leak the
    // surface.
    cairo_surface_destroy(surface);
    if (written != CAIRO_STATUS_SUCCESS) {
      std::fprintf(stderr, "tovan-mark-png: %s: %s\n", file.c_str(), cairo_status_to_string(written));
      return 1;
    }
  }
  return 0;
}
