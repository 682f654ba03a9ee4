/*
 * Draws the mark once at each size in kIconSizes and shares the pictures through a span, which
 * stays valid because the static vector behind it is never changed.
 */
#include "program_icon.hpp"

#include <gtk/gtk.h>

#include <vector>

#include "mark.hpp"

namespace tovan::shell {

namespace {

GdkPixbuf* draw_program_icon(int size) {
  cairo_surface_t* surface = draw_mark_surface(size);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return pixbuf;
}

}  // namespace

std::span<GdkPixbuf* const> program_icons() {
  static const std::vector<GdkPixbuf*> icons = [] {
    std::vector<GdkPixbuf*> drawn;
    for (int size : kIconSizes) drawn.push_back(draw_program_icon(size));
    return drawn;
  }();
  return icons;
}

void set_default_window_icon() {
  GList* icons = nullptr;
  for (GdkPixbuf* icon : program_icons()) icons = g_list_append(icons, icon);
  gtk_window_set_default_icon_list(icons);
  // Frees the list cells alone; the pictures stay with program_icons.
  g_list_free(icons);
}

}  // namespace tovan::shell
