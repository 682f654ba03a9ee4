#pragma once
// An engine on fakes in virtual time, for engine tests:
//
//   EngineWorld w;                 // fresh data folder, every port a fake
//   auto e = w.build();            // build_engine on it; the view counts pushes
//   w.rt.run(set_conn_state(*e, ConnState::Connected));
//   w.rt.advance(5s);              // wakes sleepers, runs until idle
//
// The other features (connection, line tasks, ...) are left out unless a
// test gives them on `e->steps` (bases in step_doubles.hpp).

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine_fakes.hpp"
#include "step_doubles.hpp"

namespace tovan::testing {

// Counts the views pushed; builds none.
struct CountingView : TestViewSteps {
  explicit CountingView(int& count) : count(count) {}
  asio::awaitable<void> emit_view(app::Engine&) override {
    ++count;
    co_return;
  }
  int& count;
};

struct EngineWorld {
  TempDir dir;
  VirtualRuntime rt;
  RecordingLog log;
  platform::ScriptedRandom random{{0x5a, 0x17, 0xc3, 0x09}};
  app::RecordingAppPort app;
  FakeHelperClient helper;
  FakeControllerFactory controllers;
  FakeHttp http;
  // The engine's HTTP clients: the fake unless a test points it at a server.
  app::HttpClientFactory* http_factory = &http;
  FakeLocalPorts local_ports{{41001, 41002, 41003, 41004}};
  FakeSystemProxy system_proxy;
  FakeAutostart autostart;
  FakeNetworkSource network;
  platform::FakeCredentialStore credentials;
  platform::FakeDataProtection data_protection;
  int views = 0;  // views pushed through the counting view
  // The engine's log: the recording one unless a test hands in its own.
  platform::LogSink* log_sink = &log;

  // Tasks a test spawned with a plain reference to an engine unwind while it
  // still exists: the test's own pointer is gone by now.
  ~EngineWorld() {
    rt.shut_down();
    built_.clear();
  }

  std::filesystem::path data_folder() const { return dir.path / "Tovan"; }

  app::EnginePorts ports() {
    return app::EnginePorts{rt.time,        rt.time,   random,         *log_sink, rt.pool,
                            app,            helper,    controllers.factory(), *http_factory, local_ports,
                            system_proxy,   autostart, network,        credentials, data_protection};
  }

  std::shared_ptr<app::Engine> build() {
    auto e = app::build_engine(ports(), rt.io.get_executor(), data_folder(), dir.path / "bin");
    e->steps.view = std::make_shared<CountingView>(views);
    built_.push_back(e);
    return e;
  }

  // A snapshot of the state, read under the state lock.
  app::EngineState state(app::Engine& e) {
    return rt.run(e.state.with([](app::EngineState& s) { return copy_state(s); }));
  }

  // The tray calls only: "tooltip ..." and "toggle <label> <enabled|disabled>".
  std::vector<std::string> tray() const {
    std::vector<std::string> out;
    for (const auto& c : app.calls()) {
      if (c.what == "tooltip") out.push_back("tooltip " + c.a);
      if (c.what == "toggle") out.push_back("toggle " + c.a + " " + c.b);
    }
    return out;
  }

 private:
  std::vector<std::shared_ptr<app::Engine>> built_;

  static app::EngineState copy_state(const app::EngineState& s) {
    return s;
  }
};

}  // namespace tovan::testing
