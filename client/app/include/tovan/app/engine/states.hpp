#pragma once
// The engine's kinds and modes: the connection state machine and the
// connect's stages, the finder's modes, how a finder round ended, the app update's phase. (The helper's
// state, HelperState, lives with the helper client.) The names the view and
// the log show are made here, at the edge.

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

// Where a connect stands while the state is Connecting.
enum class ConnectStage : std::uint8_t {
  Verifying,  // the service ID
  Helper,     // the background service starting
  Preparing,  // the core
};
// The status line the view shows for it.
std::string_view connect_stage_text(ConnectStage s);

// Why the last connect attempt failed, as the retry shows it.
enum class ConnFailure : std::uint8_t {
  SubNetwork,  // the node list could not be fetched
  CoreStart,
  Offline,     // no local network
  NoLine,
};
// The view's code ("sub_network", ...) and text.
std::string_view conn_failure_code(ConnFailure f);
std::string_view conn_failure_text(ConnFailure f);

// Why a finder round runs: the first after a connect (`InitialGap` when the
// connect resumed a retry), asked for by the user, or after a lost line or a
// network change. `InitialGap` and `Repair` keep the selector's minimum
// switch interval.
enum class FinderMode : std::uint8_t {
  Initial = 0,
  InitialGap = 1,
  Manual = 2,
  Repair = 3,
};

// How the last finder round the user sees ended.
enum class ProbeOutcomeKind : std::uint8_t {
  Switched,
  Best,
  Incomplete,
};
// "switched", "best" or "incomplete".
std::string_view probe_outcome_name(ProbeOutcomeKind k);

// Where the app update stands.
enum class UpdatePhase : std::uint8_t {
  Idle,
  Off,  // no trusted key in this build
  Checking,
  Downloading,
  Ready,
  Latest,
  Manual,  // a newer version that must be installed by hand
  Failed,
  Interrupted,
};
// The view's word: "idle", "off", "checking", ...
std::string_view update_phase_name(UpdatePhase p);

}  // namespace tovan::app
