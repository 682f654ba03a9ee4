#pragma once
// What the benchmarks' engines have outside them in common: a temporary
// folder removed at the end, and fakes for the helper (every request
// succeeds), the core's controller, HTTP, the local ports, the system proxy,
// the network and data protection. The clocks, the pool, the log, the
// window, the autostart entry and the credential store differ by benchmark
// and are handed to `build`.

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include "../tests/support/fake_controller_client.hpp"
#include "../tests/support/fake_helper_client.hpp"
#include "../tests/support/fake_http.hpp"
#include "../tests/support/fake_network_source.hpp"
#include "../tests/support/fake_system_proxy.hpp"
#include "tovan/app/engine/engine.hpp"
#include "tovan/platform/data_protection_fake.hpp"
#include "tovan/platform/random_scripted.hpp"

namespace tovan::bench {

// A window that takes every call and shows nothing.
class QuietAppPort : public app::AppPort {
 public:
  void emit(std::string_view, std::string) override {}
  void set_tray_tooltip(std::string_view) override {}
  void set_tray_toggle(std::string_view, bool) override {}
  void show_announcement(std::string_view) override {}
  void show_main_window() override {}
  tl::expected<void, std::string> open_url(std::string_view) override { return {}; }
  void exit(int) override {}
};

struct EngineOutside {
  // The ports each benchmark picks itself.
  struct Picked {
    const platform::Clock& clock;
    platform::Sleeper& sleeper;
    platform::LogSink& log;
    app::runtime::BlockingPool& pool;
    app::AppPort& app;
    platform::Autostart& autostart;
    platform::CredentialStore& credentials;
  };

  explicit EngineOutside(std::string_view name)
      : dir(std::filesystem::temp_directory_path() /
            ("tovan-" + std::string(name) + "-" + std::to_string(std::random_device{}()))) {
    helper.set_default_reply(testing::FakeHelperClient::ok(true));
  }
  ~EngineOutside() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  EngineOutside(const EngineOutside&) = delete;
  EngineOutside& operator=(const EngineOutside&) = delete;

  std::shared_ptr<app::Engine> build(const Picked& p, asio::any_io_executor ex) {
    app::EnginePorts ports{p.clock,      p.sleeper,   random,      p.log,         p.pool,
                           p.app,        helper,      controllers.factory(),      http,
                           local_ports,  system_proxy, p.autostart, network,      p.credentials,
                           data_protection};
    return app::build_engine(ports, std::move(ex), dir / "Tovan", dir / "bin");
  }

  std::filesystem::path dir;
  platform::ScriptedRandom random{{0x5a, 0x17, 0xc3, 0x09}};
  testing::FakeHelperClient helper;
  testing::FakeControllerFactory controllers;
  testing::FakeHttp http;
  testing::FakeLocalPorts local_ports{{41001, 41002, 41003, 41004}};
  testing::FakeSystemProxy system_proxy;
  testing::FakeNetworkSource network;
  platform::FakeDataProtection data_protection;
};

}  // namespace tovan::bench
