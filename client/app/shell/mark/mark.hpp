#pragma once
// The program's mark, drawn with cairo in its own 256-unit square: the
// Linux window and tray draw it at run time, and the Windows build renders
// it to the program file's icon. One drawing for both systems.

#include <cairo.h>

namespace tovan::shell {

// Draws the mark into `cr`, whose user space is the 256-unit square.
void draw_mark(cairo_t* cr);

// A new ARGB surface `size` pixels square holding the mark (the caller
// destroys it).
cairo_surface_t* draw_mark_surface(int size);

}  // namespace tovan::shell
