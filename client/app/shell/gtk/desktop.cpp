#include "desktop.hpp"

#include <gio/gio.h>

#include <filesystem>

#include <fmt/format.h>

#include "main_thread.hpp"
#include "program_icon.hpp"
#include "tovan/core/url_policy.hpp"
#include "tovan/platform/crash.hpp"
#include "tovan/platform/log.hpp"
#include "tovan/platform/paths.hpp"

namespace tovan::shell {

namespace {

constexpr const char* kAppId = "com.tovan.client";

tl::expected<std::filesystem::path, std::string> program_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return tl::unexpected("resource folder: " + ec.message());
  return exe.parent_path();
}

}  // namespace

Desktop::Desktop(ProcessOptions options, Backend& backend, bool unique,
                 std::vector<std::string> notes)
    : options_(options), backend_(backend), notes_(std::move(notes)) {
  app_ = gtk_application_new(kAppId, unique ? G_APPLICATION_DEFAULT_FLAGS
                                            : G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
}

Desktop::~Desktop() {
  tray_.reset();
  window_.reset();
  notifier_.reset();
  g_object_unref(app_);
}

int Desktop::run(const char* argv0) {
  // The program reads its own arguments; a second start hands over nothing.
  char* argv[] = {const_cast<char*>(argv0), nullptr};
  const int status = g_application_run(G_APPLICATION(app_), 1, argv);
  return set_up_ ? exit_code_ : status;
}

void Desktop::on_activate(GtkApplication*, Desktop* self) {
  if (self->set_up_) {
    // Another start of the program: bring the window forward.
    self->show_main_window();
    return;
  }
  self->set_up_ = true;
  g_application_hold(G_APPLICATION(self->app_));
  // The window first: its page's processes start while the rest is set up.
  self->window_ = std::make_unique<MainWindow>(
      self->app_, self->backend_.commands(), self->options_.automation,
      MainWindow::Hooks{
          .focus_gained = [self] { self->backend_.on_focus(); },
          .closed_by_automation = [self] { g_application_quit(G_APPLICATION(self->app_)); },
          .view_wanted = [self] { self->backend_.push_view(); },
      });
  set_default_window_icon();  // before the window is first shown
  if (auto done = self->setup(); !done) fail_start(done.error());
}

tl::expected<void, std::string> Desktop::setup() {
  auto data = platform::data_folder();
  if (!data) return tl::unexpected("data folder: " + data.error().message());
  const bool crashed = platform::start_log_and_check_crash(*data);
  for (const auto& n : notes_) platform::log_line(platform::kLevelInfo, n);

  auto resources = program_folder();
  if (!resources) return tl::unexpected(resources.error());

  auto show = [this] { show_main_window(); };
  notifier_ = std::make_unique<Notifier>([this, show](std::string_view id) { notification_action(id, *this, show); });

  // The window shows and loads its page while the engine is built on a
  // thread of its own; the page's first calls wait for the engine. A start
  // at log-on waits for the consent check to decide.
  if (!options_.autostart) window_->show();
  tray_ = std::make_unique<Tray>(
      [this, show](std::string_view id) { tray_item_action(id, backend_, *this, show); }, show);
  backend_.start(*this, StartInfo{*data, *resources, crashed, options_.autostart},
                 [this, show](Backend::Started started) {
                   on_main_thread([this, show, started = std::move(started)] {
                     engine_started(started, options_.autostart, backend_, show);
                   });
                 });
  return {};
}

void Desktop::emit(std::string_view event, std::string payload_json) {
  on_main_thread([this, e = std::string(event), p = std::move(payload_json)] {
    if (window_) window_->emit(e, p);
  });
}

void Desktop::set_tray_tooltip(std::string_view text) {
  on_main_thread([this, t = std::string(text)] {
    if (tray_) tray_->set_tooltip(t);
  });
}

void Desktop::set_tray_toggle(std::string_view label, bool enabled) {
  on_main_thread([this, l = std::string(label), enabled] {
    if (tray_) tray_->set_toggle(l, enabled);
  });
}

void Desktop::show_announcement(std::string_view text) {
  on_main_thread([this, t = std::string(text)] {
    if (notifier_) notifier_->show_announcement(t);
  });
}

void Desktop::show_main_window() {
  on_main_thread([this] {
    if (window_) window_->show();
  });
}

tl::expected<void, std::string> Desktop::open_url(std::string_view url) {
  // The last gate before the system's handlers: anything else (files, custom
  // schemes) could start a local program.
  if (!openable_url(url)) return tl::unexpected(std::string("not an https page or mail link"));
  const std::string u(url);
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &err)) {
    std::string why = err ? err->message : "no handler";
    if (err) g_error_free(err);
    return tl::unexpected(std::move(why));
  }
  return {};
}

void Desktop::exit(int code) {
  on_main_thread([this, code] {
    exit_code_ = code;
    tray_.reset();
    if (window_) window_->hide();
    g_application_quit(G_APPLICATION(app_));
  });
}

}  // namespace tovan::shell
