/*
 * Paints the program's icon with cairo in a fixed 256-unit square. draw_mark lays its shapes from
 * back to front, so later ones cover earlier ones. draw_mark_surface scales that square to the
 * requested pixel size and returns a surface the caller must destroy.
 */
#include "mark.hpp"

#include <numbers>

namespace tovan::shell {

namespace {

constexpr double kPi = std::numbers::pi;

// Splits 0xRRGGBB into cairo's 0 to 1 channels: 0x9bc95a gives 155, 201 and 90, each over 255.
void rgb(cairo_t* cr, unsigned hex) {
  cairo_set_source_rgb(cr, ((hex >> 16) & 0xff) / 255.0, ((hex >> 8) & 0xff) / 255.0, (hex & 0xff) / 255.0);
}

void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -kPi / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, kPi / 2);
  cairo_arc(cr, x + r, y + h - r, r, kPi / 2, kPi);
  cairo_arc(cr, x + r, y + r, r, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
}

}  // namespace

// A pale tile, a lime disc with six spokes and a dark green leaf.
void draw_mark(cairo_t* cr) {
  rounded_rect(cr, 8, 8, 240, 240, 56);
  rgb(cr, 0xf4f7ec);
  cairo_fill(cr);
  // Inset by half a unit so the 1-unit stroke, centred on its path, stays within the tile's edge.
  rounded_rect(cr, 8.5, 8.5, 239, 239, 55.5);
  rgb(cr, 0xdfe8cf);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);

  cairo_arc(cr, 128, 140, 72, 0, 2 * kPi);
  rgb(cr, 0x9bc95a);
  cairo_fill(cr);
  cairo_arc(cr, 128, 140, 54, 0, 2 * kPi);
  rgb(cr, 0xc6e38f);
  cairo_fill(cr);

  // Offsets about 50 long, 60 degrees apart; the round caps add 3, ending inside the 54-unit disc.
  static constexpr double kSpokes[][2] = {{0, -50}, {43, -25}, {43, 25}, {0, 50}, {-43, 25}, {-43, -25}};
  for (const auto& s : kSpokes) {
    cairo_move_to(cr, 128, 140);
    cairo_rel_line_to(cr, s[0], s[1]);
  }
  rgb(cr, 0x9bc95a);
  cairo_set_line_width(cr, 6);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_stroke(cr);

  cairo_move_to(cr, 132, 70);
  cairo_rel_curve_to(cr, 4, -18, 26, -28, 58, -26);
  // Starts at (190, 44), where the first curve ended, and returns to (132, 70).
  cairo_rel_curve_to(cr, -8, 24, -30, 34, -58, 26);
  cairo_close_path(cr);
  rgb(cr, 0x2f8f4e);
  cairo_fill(cr);
}

cairo_surface_t* draw_mark_surface(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, size / 256.0, size / 256.0);
  draw_mark(cr);
  cairo_destroy(cr);
  // Completes pending drawing before the caller reads pixels directly.
  cairo_surface_flush(surface);
  return surface;
}

}  // namespace tovan::shell
