/*
 * Loads the icon from the running program's own resources, either shared or for the caller to
 * destroy.
 */
#include "program_icon.hpp"

namespace tovan::shell::win32 {

HICON load_program_icon(int size, bool shared) {
  return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kProgramIconId), IMAGE_ICON, size,
                                       size, shared ? LR_SHARED : LR_DEFAULTCOLOR));
}

}  // namespace tovan::shell::win32
