#pragma once
// The program's icon on Windows: the same mark as on Linux, drawn with
// GDI+ at the size the system asks for.

#include <windows.h>

namespace tovan::shell::win32 {

// The mark as an icon `size` pixels square (the caller destroys it); null
// when GDI+ cannot draw.
HICON draw_program_icon(int size);

}  // namespace tovan::shell::win32
