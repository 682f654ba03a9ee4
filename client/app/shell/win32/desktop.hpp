#pragma once
// The Windows desktop around the engine: the tray with its menu and
// balloons, the set-up steps, and the application port the engine talks
// to. There is no window: the WebView2 SDK is not available to this build,
// so a request to show the window is only logged, and events for the page
// are dropped. Everything runs on the thread of the message loop; the
// port's members may be called from any thread.

#include <memory>
#include <string>

#include "main_thread.hpp"
#include "tovan/app/engine/app_port.hpp"
#include "tovan/shell/backend.hpp"
#include "tovan/shell/desktop_actions.hpp"
#include "tovan/shell/page_policy.hpp"
#include "tray.hpp"

namespace tovan::shell::win32 {

class Desktop final : public app::AppPort {
 public:
  Desktop(ProcessOptions options, Backend& backend);
  ~Desktop() override;

  // Sets up and runs the message loop; the process's exit code.
  int run();

  void emit(std::string_view event, std::string payload_json) override;
  void set_tray_tooltip(std::string_view text) override;
  void set_tray_toggle(std::string_view label, bool enabled) override;
  void show_announcement(std::string_view text) override;
  void show_main_window() override;
  tl::expected<void, std::string> open_url(std::string_view url) override;
  void exit(int code) override;

 private:
  tl::expected<void, std::string> setup();
  void show_window_now();

  ProcessOptions options_;
  Backend& backend_;
  MainThread main_;
  std::unique_ptr<Tray> tray_;
  int exit_code_ = 0;
};

}  // namespace tovan::shell::win32
