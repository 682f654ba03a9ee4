/*
 * Runs the program around the tray: set-up opens the log, makes the tray and starts the backend,
 * then the loop pumps messages until exit() posts the quit message. Port calls that touch the tray
 * may come from other threads, so they copy their arguments and go through main_ to the loop's
 * thread. User actions travel the other way, from the tray's hooks to the backend or back to this
 * port.
 */
#include "desktop.hpp"

#include <shellapi.h>

#include <filesystem>

#include "program_icon.hpp"
#include "tovan/core/url_policy.hpp"
#include "tovan/platform/crash.hpp"
#include "tovan/platform/log.hpp"
#include "tovan/platform/paths.hpp"
#include "tovan/platform/process.hpp"
#include "wide.hpp"

namespace tovan::shell::win32 {

Desktop::Desktop(ProcessOptions options, Backend& backend) : options_(options), backend_(backend) {}

// The tray's hooks use this object, so the tray goes while the other members still exist.
Desktop::~Desktop() { tray_.reset(); }

int Desktop::run() {
  if (auto done = setup(); !done) fail_start(done.error());
  MSG msg;
  // GetMessageW gives 0 for the quit message and -1 for an error; comparing with 0 ends the loop
  // on both, where a plain truth test would spin on -1.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return exit_code_;
}

tl::expected<void, std::string> Desktop::setup() {
  auto data = platform::data_folder();
  if (!data) return tl::unexpected("data folder: " + data.error().message());
  const bool crashed = platform::start_log_and_check_crash(*data);
  auto exe = platform::current_exe_path();
  if (!exe) return tl::unexpected("resource folder: " + exe.error().text());
  const auto resources = std::filesystem::path(platform::win::widen(*exe)).parent_path();

  // The tray first, so a second start finds this one while the engine is built.
  auto show = [this] { show_window_now(); };
  tray_ = std::make_unique<Tray>(load_program_icon(GetSystemMetrics(SM_CXSMICON)),
                                 Tray::Hooks{
                                     .item = [this, show](std::string_view id) {
                                       tray_item_action(id, backend_, *this, show);
                                     },
                                     .activate = show,
                                     .notification = [this, show](std::string_view id) {
                                       notification_action(id, *this, show);
                                     },
                                 });
  // The backend may report from its own thread, as EngineBackend does from its builder, so the
  // result is posted before anything acts on it. The callback holds `this`, so the desktop must
  // outlive the backend's build.
  backend_.start(*this, StartInfo{*data, resources, crashed, options_.autostart},
                 [this, show](Backend::Started started) {
                   main_.post([this, show, started = std::move(started)] {
                     engine_started(started, options_.autostart, backend_, show);
                   });
                 });
  return {};
}

void Desktop::show_window_now() {
  // Where the window would show, the user keeps the tray: its menu has
  // every action of this build.
  platform::log_line(platform::kLevelInfo, "window asked for: this build has none (no WebView2 SDK)");
}

void Desktop::emit(std::string_view, std::string) {
  // No page to receive it.
}

void Desktop::set_tray_tooltip(std::string_view text) {
  // The text is copied because the caller's view may be gone when the work runs. The tray is
  // tested then, not now, since an exit() posted earlier may have removed it; the two setters
  // below follow the same rule.
  main_.post([this, t = std::string(text)] {
    if (tray_) tray_->set_tooltip(t);
  });
}

void Desktop::set_tray_toggle(std::string_view label, bool enabled) {
  main_.post([this, l = std::string(label), enabled] {
    if (tray_) tray_->set_toggle(l, enabled);
  });
}

void Desktop::show_announcement(std::string_view text) {
  main_.post([this, t = std::string(text)] {
    if (tray_) tray_->show_announcement(t);
  });
}

void Desktop::show_main_window() {
  main_.post([this] { show_window_now(); });
}

tl::expected<void, std::string> Desktop::open_url(std::string_view url) {
  // The last gate before the system's handlers: anything else (files, other
  // schemes) could start a local program.
  if (!openable_url(url)) return tl::unexpected(std::string("not an https page or mail link"));
  const std::wstring w = platform::win::widen(url);
  const auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecute reports success as a value above 32.
  if (result <= 32) return tl::unexpected("ShellExecute failed (" + std::to_string(result) + ")");
  return {};
}

void Desktop::exit(int code) {
  // PostQuitMessage reaches only the calling thread's queue, so it has to run on the loop's
  // thread. Posting also keeps the tray from being destroyed inside one of its own hooks, as when
  // the user picks quit in its menu.
  main_.post([this, code] {
    exit_code_ = code;
    tray_.reset();
    PostQuitMessage(code);
  });
}

}  // namespace tovan::shell::win32
