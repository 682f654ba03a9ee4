#include "tovan/platform/thread_name.hpp"

#include <windows.h>

#include "wide.hpp"

// Windows 10 has it; this MinGW's headers do not declare it yet (its import
// library does).
extern "C" __declspec(dllimport) HRESULT WINAPI SetThreadDescription(HANDLE thread, PCWSTR description);

namespace tovan::platform {

void name_this_thread(std::string_view name) {
  // The system keeps the whole name: nothing to cut here. A failure leaves
  // the thread unnamed, which only a debugger would notice.
  ::SetThreadDescription(::GetCurrentThread(), win::widen(name).c_str());
}

}  // namespace tovan::platform
