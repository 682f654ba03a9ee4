#pragma once
// Events on their way to the page, held while the window is out of sight.
// A hidden page would redraw for nothing on every push; what it needs is the
// latest of each event the moment the window shows again.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovan::shell {

class EventGate {
 public:
  using Send = std::function<void(std::string_view event, std::string_view payload_json)>;

  // The window is created hidden, so the gate starts closed. `refreshed`
  // names the event that the window asks for anew whenever one was held
  // (the view): the held copy may be older than what the page read itself.
  EventGate(Send send, std::string refreshed) : send_(std::move(send)), refreshed_(std::move(refreshed)) {}

  // Sends at once while shown; otherwise keeps only the latest payload of
  // each event, in the order the events first came.
  void emit(std::string_view event, std::string payload_json);
  // Showing sends what was held, except a held `refreshed` event: the caller
  // sends a fresh one instead when this returns true. Hiding holds from now on.
  bool set_shown(bool shown);
  // The page was loaded again: it reads its state itself, so nothing held
  // is still needed.
  void drop_held() { held_.clear(); }

 private:
  Send send_;
  std::string refreshed_;
  bool shown_ = false;
  std::vector<std::pair<std::string, std::string>> held_;
};

}  // namespace tovan::shell
