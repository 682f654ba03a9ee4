/*
 * Maps the engine's enums to fixed strings: codes in lower case for programs and Chinese texts for
 * the user. The views point at string literals, so they stay valid for the whole run and callers
 * need not copy them. Each switch has no default, which lets a compiler warn about an enumerator
 * without a case, and the return after it catches values outside the enum.
 */
#include "tovan/app/engine/states.hpp"

namespace tovan::app {

std::string_view conn_state_name(ConnState s) {
  switch (s) {
    case ConnState::LockedExpired: return "locked_expired";
    case ConnState::LockedTraffic: return "locked_traffic";
    case ConnState::Off: return "off";
    case ConnState::Connecting: return "connecting";
    case ConnState::Connected: return "connected";
    case ConnState::Retrying: return "retrying";
  }
  // A value that matches no case, such as 99 cast to ConnState, reads as off and so never as
  // connected.
  return "off";
}

std::string_view conn_tray_text(ConnState s) {
  switch (s) {
    case ConnState::LockedExpired: return "有效期已结束";
    case ConnState::LockedTraffic: return "用量已用完";
    case ConnState::Off: return "未连接";
    case ConnState::Connecting:
    // Retrying shares the text of Connecting, so the tray shows no difference; conn_state_name
    // keeps the two apart.
    case ConnState::Retrying: return "连接中";
    case ConnState::Connected: return "已连接";
  }
  return "未连接";
}

std::string_view connect_stage_text(ConnectStage s) {
  switch (s) {
    case ConnectStage::Verifying: return "正在验证服务 ID";
    case ConnectStage::Helper: return "正在启动后台服务";
    case ConnectStage::Preparing: return "正在准备连接";
  }
  return "正在准备连接";
}

std::string_view conn_failure_code(ConnFailure f) {
  switch (f) {
    case ConnFailure::SubNetwork: return "sub_network";
    case ConnFailure::CoreStart: return "core_start";
    case ConnFailure::Offline: return "offline";
    case ConnFailure::NoLine: return "no_line";
  }
  return "no_line";
}

// Offline is the one text that does not promise a retry; the other three say that one is under
// way.
std::string_view conn_failure_text(ConnFailure f) {
  switch (f) {
    case ConnFailure::SubNetwork: return "无法连接服务，正在重试";
    case ConnFailure::CoreStart: return "连接组件未能启动，正在重试";
    case ConnFailure::Offline: return "本机网络不可用";
    case ConnFailure::NoLine: return "线路暂时连不上，正在重试";
  }
  return "线路暂时连不上，正在重试";
}

std::string_view probe_outcome_name(ProbeOutcomeKind k) {
  switch (k) {
    case ProbeOutcomeKind::Switched: return "switched";
    case ProbeOutcomeKind::Best: return "best";
    case ProbeOutcomeKind::Incomplete: return "incomplete";
  }
  // Falls back to incomplete, so an unexpected value is not reported as a finished search.
  return "incomplete";
}

std::string_view update_phase_name(UpdatePhase p) {
  switch (p) {
    case UpdatePhase::Idle: return "idle";
    case UpdatePhase::Off: return "off";
    case UpdatePhase::Checking: return "checking";
    case UpdatePhase::Downloading: return "downloading";
    case UpdatePhase::Ready: return "ready";
    case UpdatePhase::Latest: return "latest";
    case UpdatePhase::Manual: return "manual";
    case UpdatePhase::Failed: return "failed";
    case UpdatePhase::Interrupted: return "interrupted";
  }
  return "idle";
}

}  // namespace tovan::app
