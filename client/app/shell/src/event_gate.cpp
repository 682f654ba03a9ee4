/*
 * Sends events on while shown, and otherwise holds the latest payload of each for later. The event
 * named by refreshed_ is not replayed but reported through set_shown's result.
 */
#include "tovan/shell/event_gate.hpp"

#include <algorithm>

namespace tovan::shell {

void EventGate::emit(std::string_view event, std::string payload_json) {
  if (shown_) {
    send_(event, payload_json);
    return;
  }
  auto same = std::find_if(held_.begin(), held_.end(), [&](const auto& h) { return h.first == event; });
  // A repeated event keeps its first place and takes the new payload: a=1, b=1, a=2 is held as
  // a=2, b=1.
  if (same != held_.end()) {
    same->second = std::move(payload_json);
  } else {
    held_.emplace_back(std::string(event), std::move(payload_json));
  }
}

bool EventGate::set_shown(bool shown) {
  if (shown == shown_) return false;
  shown_ = shown;
  if (!shown_) return false;
  // Taken first: a send may hide the window again and start holding anew.
  auto held = std::exchange(held_, {});
  bool refresh = false;
  for (const auto& [event, payload] : held) {
    if (event == refreshed_) {
      refresh = true;
    } else {
      send_(event, payload);
    }
  }
  return refresh;
}

}  // namespace tovan::shell
