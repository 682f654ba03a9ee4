#pragma once
#include <string_view>

namespace tovan::shell {
// Put into the page before its own script runs: window.__TOVAN__ (invoke,
// listen), the event entry the application calls, and the drag regions.
extern const std::string_view kBridgeScript;
}
