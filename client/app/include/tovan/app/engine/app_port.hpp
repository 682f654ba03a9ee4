#pragma once
// What the engine asks of the desktop around it: events to the page, the
// tray's tooltip and connect item, the announcement notification, the main
// window, the URL opener and the process exit. The desktop shell implements
// it on the window's event loop; every member may be called from any thread.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace tovan::app {

class AppPort {
 public:
  virtual ~AppPort() = default;

  // Sends `event` ("view", "open-share", "open-announce") to the page with
  // `payload_json`, a complete JSON text ("null" for none).
  virtual void emit(std::string_view event, std::string payload_json) = 0;

  virtual void set_tray_tooltip(std::string_view text) = 0;
  // The tray's connect item: its label ("连接" or "断开连接") and whether it
  // can be chosen (not while the subscription is locked).
  virtual void set_tray_toggle(std::string_view label, bool enabled) = 0;

  // The desktop notification "新公告" with `text` as body and the buttons of
  // the `announce` action type. Failures are dropped.
  virtual void show_announcement(std::string_view text) = 0;

  // Shows, restores and focuses the window `main`.
  virtual void show_main_window() = 0;

  // Hands an address to the desktop's default handler; the error is a short
  // technical text for the log.
  virtual tl::expected<void, std::string> open_url(std::string_view url) = 0;

  // Ends the process with `code` after the event loop has closed the window
  // and the tray. Does not wait for the exit.
  virtual void exit(int code) = 0;
};

}  // namespace tovan::app
