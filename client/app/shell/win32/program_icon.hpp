#pragma once
// The program's icon on Windows: icon group 32512 of the program file
// (cmake/WindowsResources.cmake), the mark the Linux shell draws.

#include <windows.h>

namespace tovan::shell::win32 {

inline constexpr WORD kProgramIconId = 32512;

// The icon at `size` pixels square, the group's nearest image scaled to it;
// null when the program file has none. The caller destroys it, unless it is
// `shared` (a window class's icons: the system frees those).
HICON load_program_icon(int size, bool shared = false);

}  // namespace tovan::shell::win32
