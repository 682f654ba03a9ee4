#pragma once
// A connected engine on fakes in virtual time, with the connect flow, the
// subscription refresh, the line tasks and the supervisor pass of the
// program, for the supervision scenarios:
//
//   SupervisionWorld f(3);           // three lines on three servers
//   f.connect();                     // run_connect and the post-connect pass
//   f.core().set_delay(f.line(0), 900);
//   f.pass();                        // one supervisor pass
//   f.check_invariants();

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../support/engine_world.hpp"
#include "tovan/app/connect/connect.hpp"
#include "tovan/app/engine/finder.hpp"
#include "tovan/app/engine/supervisor.hpp"
#include "tovan/app/engine/resume.hpp"
#include "tovan/app/engine/helper_watch.hpp"
#include "tovan/app/connect/subscription_refresh.hpp"
#include "tovan/app/store/state_store.hpp"
#include "tovan/core/subid.hpp"

namespace tovan::app {

inline const std::string kServiceId = "0123456789abcdef";

struct SupervisionWorld {
  testing::EngineWorld w;
  std::shared_ptr<Engine> e;
  int reports = 0;
  // Probe progress at every view push, and the most probes of one kind the
  // pool held at once.
  std::vector<std::optional<ProbeProgressState>> progress;
  std::vector<std::string> report_probes;  // "server:port ok|fail [scan]"
  CustomRule rule{matcher::Domain{"example.org"}, Action::Direct, true};

  // Counts the views and keeps the probe progress each one shows.
  struct ProgressView : testing::TestViewSteps {
    explicit ProgressView(SupervisionWorld& f) : f(f) {}
    asio::awaitable<void> emit_view(Engine& en) override {
      ++f.w.views;
      f.progress.push_back(co_await en.state.with([](EngineState& s) { return s.finder.progress; }));
    }
    SupervisionWorld& f;
  };
  // Counts the report starts and records each probe the report would tally.
  struct RecordingReports : testing::TestReportSteps {
    explicit RecordingReports(SupervisionWorld& f) : f(f) {}
    void record_probe(ReportBook&, const std::string& server, std::uint16_t port, std::optional<std::uint32_t> delay,
                      bool scan) override {
      f.report_probes.push_back(fmt::format("{}:{} {}{}", server, port, delay ? "ok" : "fail", scan ? " scan" : ""));
    }
    asio::awaitable<void> start_report(Engine&) override {
      ++f.reports;
      co_return;
    }
    SupervisionWorld& f;
  };

  explicit SupervisionWorld(int lines = 3) {
    e = w.build();
    e->steps.view = std::make_shared<ProgressView>(*this);
    e->steps.connection = std::make_shared<ConnectFlow>();
    e->steps.subscription = std::make_shared<SubscriptionSync>();
    e->steps.lines = std::make_shared<FinderLineTasks>();
    e->steps.supervisor = std::make_shared<SupervisorPass>();
    e->steps.reports = std::make_shared<RecordingReports>(*this);
    w.helper.set_default_reply(testing::FakeHelperClient::ok(true));
    std::string body;
    for (int i = 0; i < lines; ++i) body += fmt::format("vless://u@s{}.example:443#n{}\n", i, i);
    serve(testing::FakeHttpReply::ok(body, {{"subscription-userinfo", "upload=1; download=2; total=100000000"}}));
    edit([&](EngineState& s) {
      s.saved.ids = {kServiceId};
      s.saved.active = 0;
      s.settings.accepted_rules_version = 1;
      s.settings.custom_rules = {rule};
      s.connection.wanted_on = true;
    });
    save_settings();
  }

  // The steps above reach this object's members.
  ~SupervisionWorld() { w.rt.shut_down(); }

  void serve(testing::FakeHttpReply reply) { w.http.on(subscription_url(kServiceId), std::move(reply)); }

  template <class F>
  void edit(F f) {
    w.rt.run(e->state.with([&](EngineState& s) { f(s); }));
  }
  EngineState state() { return w.state(*e); }
  testing::FakeControllerClient& core() { return *w.controllers.client; }

  void save_settings() {
    Persist p;
    std::uint64_t seq = 0;
    edit([&](EngineState& s) {
      p = s.settings;
      seq = e->store->take_seq();
    });
    save_state(*e->store, seq, p);
  }

  // Connects and lets the post-connect pass finish.
  void connect() {
    w.rt.run(run_connect(*e));
    w.rt.run_until_idle();
  }
  std::string line(std::size_t i) { return state().lines.names.at(i); }
  std::optional<std::string> current() { return state().lines.selector.current(); }

  void pass() { w.rt.run(supervise(*e)); }
  // Moves virtual time by `d` in supervisor steps: a pass every 5 s.
  void run_for(std::chrono::seconds d) {
    for (auto left = d; left > std::chrono::seconds(0); left -= std::chrono::seconds(5)) {
      w.rt.advance(std::chrono::seconds(5));
      pass();
    }
  }

  int logged(const std::string& text) const {
    const auto lines = w.log.lines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), text));
  }

  // What must hold after every scenario: an engine that stopped trying
  // leaves no system proxy pointing at the core, and the user's settings
  // are where they were.
  void check_invariants() {
    w.rt.run_until_idle();
    const EngineState s = state();
    const bool stopped = !s.connection.wanted_on || s.connection.retries_halted || is_locked(s.connection.state) || s.connection.state == ConnState::Off;
    if (stopped) {
      EXPECT_FALSE(w.system_proxy.pointing_at_core()) << conn_state_name(s.connection.state);
    }
    EXPECT_EQ(s.settings.custom_rules, std::vector<CustomRule>{rule});
    const Persist on_disk = load_state(*e->store);
    EXPECT_EQ(on_disk.custom_rules, std::vector<CustomRule>{rule});
    EXPECT_EQ(on_disk.accepted_rules_version, 1u);
  }
};

}  // namespace tovan::app
