#pragma once
// The program's icon: the lime mark the page shows in its title bar, drawn
// at the sizes desktops ask for. The window's default icon and the tray use
// the same pictures.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <span>

namespace tovan::shell {

inline constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

// A new picture of the mark, `size` pixels square, with alpha.
GdkPixbuf* draw_program_icon(int size);

// Sets every size as the default icon of the program's windows.
void set_default_window_icon();

}  // namespace tovan::shell
