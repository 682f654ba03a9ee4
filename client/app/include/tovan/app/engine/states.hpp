#pragma once
// The connection state machine. (The helper's state, HelperState, lives
// with the helper client.)

#include <cstdint>
#include <string_view>

namespace tovan::app {

enum class ConnState : std::uint8_t {
  LockedExpired = 0,
  LockedTraffic = 1,
  Off = 2,
  Connecting = 3,
  Connected = 4,
  Retrying = 5,
};

// The name the log lines and the view use.
std::string_view conn_state_name(ConnState s);
// The tray's status text for a connection state.
std::string_view conn_tray_text(ConnState s);

inline bool is_locked(ConnState s) { return s == ConnState::LockedExpired || s == ConnState::LockedTraffic; }

}  // namespace tovan::app
