#pragma once
// The real program put together: the task runtime's threads, the blocking
// pool, every production port, the engine, its wired steps, the command
// handler, and the actions the window, tray and set-up hook start. The
// desktop shell owns one Program and calls it from its event loop; every
// member returns at once except needs_consent().

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "tovan/app/commands/dispatcher.hpp"
#include "tovan/app/engine/app_port.hpp"
#include "tovan/app/engine/engine.hpp"
#include "tovan/app/http/http_client.hpp"
#include "tovan/app/view/content_feeds.hpp"

namespace tovan::app {

class PowerEvents;
struct SystemPorts;

struct ProgramStart {
  std::filesystem::path data_folder;
  std::filesystem::path resource_folder;  // the program's own folder
  bool crashed = false;                   // the last run left the crash marker
  bool autostart = false;                 // started with --autostart
};

struct UpdateSettings;

// What a caller may put in place of a production port. The release program
// passes nothing; only test builds fill these.
struct ProgramInputs {
  // The service's HTTP clients; empty: the system's (libcurl or WinHTTP).
  std::unique_ptr<HttpClientFactory> http;
  // The update's key and folder; empty: the build's.
  std::shared_ptr<const UpdateSettings> updates;
};

class Program {
 public:
  // Starts the runtime's threads and makes the ports; no engine yet.
  explicit Program(AppPort& app, ProgramInputs inputs = {});
  // Stops every task and waits, at most kStopLimit, until they and their
  // blocking jobs have ended; then the threads and the ports go.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Valid from construction: commands that need the engine fail until start().
  CommandHandler& commands();

  // The set-up hook's engine steps: builds the engine, sets the crash
  // notice, starts the background tasks. Blocking file reads. Once only.
  void start(const ProgramStart& start);
  // Null before start().
  std::shared_ptr<Engine> engine() const;

  // Waits for the consent check (the main thread blocks here, briefly).
  bool needs_consent();
  void start_startup_task();
  // The window gained the focus: nudge the announcements, then check the helper.
  void on_focus();
  // Sends the page a view built now.
  void push_view();
  // The tray's connect item: the opposite of the on/off the view shows.
  void tray_toggle();
  // The tray's quit item: stop the core (the system proxy first), then exit 0.
  void tray_quit();

  // How long the end waits for the stopped tasks: a blocking job is never
  // interrupted, and each has a time limit of its own (HTTP, pipe).
  static constexpr std::chrono::seconds kStopLimit{10};

 private:
  // True when the runtime's threads ran out of work within `limit`.
  bool runtime_ended_within(std::chrono::seconds limit);

  AppPort& app_;
  ContentViewFeeds feeds_;
  std::shared_ptr<const UpdateSettings> updates_;
  std::unique_ptr<SystemPorts> ports_;
  // Left undestroyed when work outlived the stop limit: destroying it then
  // would wait for that work (forever, on Windows).
  std::unique_ptr<asio::io_context> io_ = std::make_unique<asio::io_context>();
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::unique_ptr<runtime::ThreadBlockingPool> blocking_;
  std::vector<std::thread> threads_;
  std::mutex ended_mu_;
  std::condition_variable ended_cv_;
  std::size_t threads_ended_ = 0;  // behind ended_mu_
  std::unique_ptr<CommandDispatcher> commands_;
  std::shared_ptr<Engine> engine_;
  std::unique_ptr<PowerEvents> power_;
};

}  // namespace tovan::app
