#pragma once
// The program's icon: the lime mark the page shows in its title bar, drawn
// at the sizes desktops ask for. The window's default icon and the tray use
// the same pictures.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <span>

namespace tovan::shell {

inline constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

// The mark at each of kIconSizes, in that order, drawn once (main thread).
std::span<GdkPixbuf* const> program_icons();

// Sets every size as the default icon of the program's windows.
void set_default_window_icon();

}  // namespace tovan::shell
