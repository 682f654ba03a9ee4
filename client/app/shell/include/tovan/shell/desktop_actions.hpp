#pragma once
// What the tray's items, a notification's actions and the end of the
// engine's start do, alike on every system. Each desktop says how it shows
// its window (called on its own thread) and sends events through its port.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tovan/app/engine/app_port.hpp"
#include "tovan/platform/crash.hpp"
#include "tovan/shell/backend.hpp"

namespace tovan::shell {

// The crash path of a failed set-up: a PANIC line and the marker, then exit
// code 101.
[[noreturn]] inline void fail_start(const std::string& why) {
  const std::string text = "set-up failed: " + why;
  platform::report_panic({.file = {}, .line = 0, .message = text});
  std::fprintf(stderr, "tovan-app: %s\n", text.c_str());
  std::_Exit(101);
}

template <class Show>
void tray_item_action(std::string_view id, Backend& backend, app::AppPort& port, Show show) {
  if (id == "show") {
    show();
  } else if (id == "share") {
    show();
    port.emit("open-share", "null");
  } else if (id == "toggle") {
    backend.tray_toggle();
  } else if (id == "quit") {
    backend.tray_quit();
  }
}

template <class Show>
void notification_action(std::string_view id, app::AppPort& port, Show show) {
  if (id == "view" || id == "tap") {
    show();
    port.emit("open-announce", "null");
  }
}

// A start that failed is the crash path; a start at log-on shows the window
// when the user's consent is still needed; then the start-up task.
template <class Show>
void engine_started(const Backend::Started& started, bool autostart, Backend& backend, Show show) {
  if (!started) fail_start(started.error());
  if (*started && autostart) show();
  backend.start_startup_task();
}

}  // namespace tovan::shell
