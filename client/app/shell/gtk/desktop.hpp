#pragma once
// The desktop application: one instance on the session bus, the window, the
// tray and the notifications, the set-up hook, and the application port the
// engine talks to. Everything here runs on the main thread's event loop;
// the port's members may be called from any thread.

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "main_window.hpp"
#include "notifier.hpp"
#include "tovan/app/engine/app_port.hpp"
#include "tovan/shell/backend.hpp"
#include "tovan/shell/desktop_actions.hpp"
#include "tovan/shell/page_policy.hpp"
#include "tray.hpp"

namespace tovan::shell {

class Desktop final : public app::AppPort {
 public:
  // `notes` are lines for the log that arise before it is open.
  Desktop(ProcessOptions options, Backend& backend, bool unique, std::vector<std::string> notes);
  ~Desktop() override;

  // Runs the event loop; the process's exit code.
  int run(const char* argv0);

  void emit(std::string_view event, std::string payload_json) override;
  void set_tray_tooltip(std::string_view text) override;
  void set_tray_toggle(std::string_view label, bool enabled) override;
  void show_announcement(std::string_view text) override;
  void show_main_window() override;
  tl::expected<void, std::string> open_url(std::string_view url) override;
  void exit(int code) override;

 private:
  static void on_activate(GtkApplication*, Desktop* self);
  tl::expected<void, std::string> setup();

  ProcessOptions options_;
  Backend& backend_;
  std::vector<std::string> notes_;
  GtkApplication* app_ = nullptr;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<Notifier> notifier_;
  std::unique_ptr<Tray> tray_;
  bool set_up_ = false;
  int exit_code_ = 0;
};

}  // namespace tovan::shell
