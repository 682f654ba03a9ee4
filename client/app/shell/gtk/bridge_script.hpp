#pragma once
#include <string_view>

namespace tovan::shell {

// The script world that alone holds the message handler. Its script runs in
// the top frame only, so no frame the page contains can post a command: a
// frame's scripts run in its own main world, where the handler is absent.
inline constexpr std::string_view kBridgeWorld = "tovan-bridge";

// Put into the bridge's world of the top frame: carries the page's calls to
// the handler and the answers back, as events on the shared window.
extern const std::string_view kBridgeWorldScript;

// Put into the page's own world of the top frame before its script runs:
// window.__TOVAN__ (invoke, listen), the event entry the application calls,
// and the drag regions.
extern const std::string_view kBridgeScript;

}  // namespace tovan::shell
