#pragma once
// A whole machine for tests that cross process boundaries, on real time:
// a fresh system root with tovan-helper installed as a service and the fake
// proxy core beside it, the fake service answering the service's hosts, the
// registry holding the user's proxy settings, and an engine built on the
// real helper client, controller client and HTTP clients. On Windows the
// helper is a service of the system's service manager and the registry is
// the system's, so one world runs per machine at a time.
//
//   if (!LiveWorld::can_run()) GTEST_SKIP() << LiveWorld::kSkipReason;
//   LiveWorld w;                       // helper installed and ready
//   auto e = w.build();                // connect flow and view of the program
//   w.sign_in(*e, id, LiveWorld::subscription_body({"东京 01", "大阪 02"}));
//   w.run(app::switch_connection(*e, true));
//
// Link the library tovan_live_world (it knows where the built helper and
// fake core are).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "../support/temp_dir.hpp"
#include "fake_autostart.hpp"
#include "fake_network_source.hpp"
#include "fake_service.hpp"
#include "fake_view_feeds.hpp"
#include "mixed_port_lock.hpp"
#include "recording_log.hpp"
#include "recording_app_port.hpp"
#include "tovan/app/engine/engine.hpp"
#include "tovan/app/helper/helper_client.hpp"
#include "tovan/app/runtime/blocking_pool.hpp"
#include "tovan/platform/credential_store_fake.hpp"
#include "tovan/platform/data_protection_fake.hpp"
#include "tovan/platform/elevation.hpp"
#include "tovan/platform/registry.hpp"
#include "tovan/platform/service_manager.hpp"
#include "tovan/platform/system_proxy.hpp"

namespace tovan::testing {

// The system sleeper, adding up how long it was asked to sleep.
class TimedSleeper final : public platform::Sleeper {
 public:
  asio::awaitable<void> sleep(std::chrono::milliseconds d) override;
  std::chrono::milliseconds slept() const;
  void reset();

 private:
  mutable std::mutex mu_;
  std::chrono::milliseconds slept_{0};
};

// The machine's own facilities on Windows; the stand-ins on a fresh system
// root elsewhere.
#ifdef _WIN32
using WorldRegistry = platform::WinRegistry;
using WorldProxyNotifier = platform::WinInetProxyNotifier;
using WorldServices = platform::WindowsServiceManager;
using WorldElevation = platform::ShellElevation;
#else
using WorldRegistry = platform::FileRegistry;
using WorldProxyNotifier = platform::CountingProxyNotifier;
using WorldServices = platform::FileServiceManager;
using WorldElevation = platform::SpawnElevation;
#endif

// The user's three proxy values in the registry.
struct UserProxy {
  std::optional<std::string> server;
  std::optional<std::string> bypass;
  std::optional<std::uint32_t> enable;
  bool operator==(const UserProxy&) const = default;
};

class LiveWorld {
 public:
#ifdef _WIN32
  static constexpr const char* kSkipReason = "installing the helper service needs an administrator";
#else
  static constexpr const char* kSkipReason = "the helper service runs as root";
#endif
  static bool can_run();
  // Wine's TCP tables name no listener's process, so the helper never sees
  // the core hold its mixed port: under Wine no core reads as up.
  static constexpr const char* kNoCoreUpUnderWine =
      "Wine's TCP tables name no owner of a listener: the helper never sees the core on its mixed port";

  // Lays out the helper and the fake core, installs the helper service and
  // waits until it answers; throws std::runtime_error when it cannot.
  LiveWorld();
  ~LiveWorld();
  LiveWorld(const LiveWorld&) = delete;
  LiveWorld& operator=(const LiveWorld&) = delete;

  // The engine on this machine, with the connect flow and the view of the
  // program; the post-connect pass and the subscription refresh are only
  // recorded in step_calls() (replace e->steps.* to run real ones). `helper` stands in
  // for the world's own helper client, e.g. to time its calls.
  std::shared_ptr<app::Engine> build(app::HelperClient* helper = nullptr);
  // The program's subscription refresh, line tasks and supervisor pass in
  // place of the recorded ones.
  static void use_program_supervision(app::Engine& e);

  // Runs `task` on the engine's thread and waits for it (120 s at most).
  template <class T>
  T run(asio::awaitable<T> task) {
    auto done = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
      throw std::runtime_error("live world: task did not end within 120 s");
    return done.get();
  }

  // A subscription body of vless lines with these names, one host each.
  static std::string subscription_body(const std::vector<std::string>& names);
  // `id` saved and active, the usage rules accepted, `body` served for it.
  void sign_in(app::Engine& e, const std::string& id, const std::string& body);
  void serve_subscription(const std::string& id, const std::string& body);

  void set_user_proxy(const UserProxy& values);
  UserProxy user_proxy();

  // The running core, as the helper sees it.
  bool core_running();
  // The fake core's call log ("METHOD path" lines) and its script.
  std::vector<std::string> core_calls() const;
  void script_core(const nlohmann::json& script);
  std::filesystem::path run_dir() const;

  // "state|stage" at each view push, with when it happened.
  struct Push {
    std::string what;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Push> pushes() const;
  std::vector<std::string> push_texts() const;  // repeats folded
  void clear_pushes();
  // "optimise_pass <mode>", "refresh_subscription".
  std::vector<std::string> step_calls() const;

  app::HelperLink helper_link() { return app::HelperLink{helper, pool, platform::system_clock(), sleeper, log}; }
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& helper_exe() const { return helper_exe_; }

 private:
  int helper_command(const std::vector<std::string>& args);
  bool write_user_proxy(const UserProxy& values);
  void shut_down();
  void record(std::string what);

  // First, so it is let go last: the core on the mixed port is gone by then.
  MixedPortLock port_lock_;
  TempDir root_dir_;
  std::filesystem::path root_ = root_dir_.path;
  std::filesystem::path opt_ = root_ / "opt";
  std::filesystem::path helper_exe_ = opt_ / helper_file_name();
  static std::string helper_file_name();

 public:
  // Everything the engine reaches is declared before the io context and the
  // blocking pool, so it outlives both.
  RecordingLog log;
  TimedSleeper sleeper;
  app::RecordingAppPort app;
  FakeService service;
  std::unique_ptr<app::HttpClientFactory> http;
  WorldRegistry registry;
  WorldProxyNotifier proxy_notifier;
  platform::RegistrySystemProxy system_proxy;
  WorldServices services;
  WorldElevation elevation;
  app::SystemHelperClient helper;
  FakeAutostart autostart;
  FakeNetworkSource network;
  platform::FakeCredentialStore credentials;
  platform::FakeDataProtection data_protection;
  FakeViewFeeds feeds;

 private:
  mutable std::mutex mu_;
  UserProxy users_proxy_;  // the machine's, before the world
  std::vector<Push> pushes_;
  std::vector<std::string> step_calls_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;

 public:
  app::runtime::ThreadBlockingPool pool{4};

 private:
  std::thread io_thread_;
};

}  // namespace tovan::testing
