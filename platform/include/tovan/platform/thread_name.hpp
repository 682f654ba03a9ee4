#pragma once
// Names the calling thread, so crash dumps and process listings show which
// of the program's threads is which.

#include <string_view>

namespace tovan::platform {

// Longer names are cut to what the system keeps (15 bytes here).
void name_this_thread(std::string_view name);

}  // namespace tovan::platform
