// How long the state lock is held at most, phase by phase, over a realistic
// run of a virtual-time engine: the start-up clean-up, a connect with its
// refresh and finder round, a manual finder round, an announcements fetch,
// two switches of the active ID, and the history save. The log, the saved
// list (credential files) and the state files are real files in a temporary
// folder, so any of their I/O done under the lock shows in the figures; the
// core, the helper and the network are fakes.
//
// Counters: the longest hold of each phase in microseconds, over all runs.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "../tests/support/fake_autostart.hpp"
#include "../tests/support/virtual_runtime.hpp"
#include "engine_outside.hpp"
#include "tovan/app/commands/bodies.hpp"
#include "tovan/app/commands/dispatcher.hpp"
#include "tovan/app/connect/connect.hpp"
#include "tovan/app/connect/subscription_refresh.hpp"
#include "tovan/app/content/announcements.hpp"
#include "tovan/app/content/content_tasks.hpp"
#include "tovan/app/content/feed_io.hpp"
#include "tovan/app/engine/finder.hpp"
#include "tovan/app/engine/supervisor.hpp"
#include "tovan/app/engine/upkeep.hpp"
#include "tovan/app/lifecycle/startup_task.hpp"
#include "tovan/app/report/report_task.hpp"
#include "tovan/app/store/saved.hpp"
#include "tovan/app/view/build_view.hpp"
#include "tovan/app/view/content_feeds.hpp"
#include "tovan/core/endpoints.hpp"
#include "tovan/core/subid.hpp"
#include "tovan/platform/credential_store.hpp"
#include "tovan/platform/log.hpp"

namespace {

using namespace tovan;
using namespace tovan::app;
using namespace std::chrono_literals;

const std::string kIds[] = {"0123456789abcdef", "fedcba9876543210"};

std::string node_list(std::size_t lines) {
  std::string body;
  for (std::size_t i = 0; i < lines; ++i) body += fmt::format("vless://u@s{}.example:443#n{}\n", i, i);
  return body;
}

std::string announcements_feed() {
  std::string s = R"({"updated":"2024-05-01T00:00:00Z","items":[)";
  for (int i = 0; i < 5; ++i) s += fmt::format(R"({}{{"id":"a{}","text":"text of a{}"}})", i ? "," : "", i, i);
  return s + "]}";
}

struct LockWorld {
  bench::EngineOutside out{"lock-bench"};
  testing::VirtualRuntime rt;
  std::unique_ptr<platform::Logger> log;
  std::unique_ptr<platform::FileCredentialStore> credentials;
  bench::QuietAppPort app;
  testing::FakeAutostart autostart;
  ContentViewFeeds feeds;
  std::shared_ptr<Engine> e;
  std::unique_ptr<CommandDispatcher> commands;
  std::unique_ptr<StartupSteps> startup;

  std::string phase;
  std::map<std::string, std::chrono::steady_clock::duration> longest;

  // The quit command's stop, without the operation lock.
  struct StopWithoutLock : ConnectFlow {
    asio::awaitable<void> stop_core_exclusive(Engine& en) override { return stop_core(en); }
  };

  explicit LockWorld(std::size_t lines) {
    std::filesystem::create_directories(out.dir / "logs");
    log = std::make_unique<platform::Logger>(out.dir / "logs", rt.time);
    credentials = std::make_unique<platform::FileCredentialStore>(out.dir / "credentials");
    (void)save_saved_list(*credentials, Saved{{kIds[0], kIds[1]}, 0});
    for (const auto& id : kIds)
      out.http.on(subscription_url(id),
              testing::FakeHttpReply::ok(node_list(lines),
                                         {{"subscription-userinfo", "upload=1; download=2; total=100000000"}}));
    out.http.on(site_url("/announcements.json"), testing::FakeHttpReply::ok(announcements_feed()));

    e = out.build({rt.time, rt.time, *log, rt.pool, app, autostart, *credentials}, rt.io.get_executor());
    e->steps.view = std::make_shared<FeedsView>(feeds);
    e->steps.connection = std::make_shared<StopWithoutLock>();
    e->steps.subscription = std::make_shared<SubscriptionSync>();
    e->steps.lines = std::make_shared<FinderLineTasks>();
    e->steps.supervisor = std::make_shared<SupervisorPass>();
    e->steps.reports = std::make_shared<ReportTasks>();
    e->steps.content = std::make_shared<ContentTasks>();
    commands = std::make_unique<CommandDispatcher>(rt.io.get_executor(), app, standard_command_bodies(*log));
    commands->set_engine(e);
    startup = engine_startup_steps(*e);
    rt.run(e->state.with([](EngineState& s) {
      s.settings.accepted_rules_version = 1;
      s.connection.wanted_on = true;
    }));
    e->state.observe_holds([this](std::chrono::steady_clock::duration d) {
      auto& most = longest[phase];
      most = std::max(most, d);
    });
  }

  ~LockWorld() {
    rt.shut_down();
    commands.reset();
    startup.reset();
    e.reset();
  }

  void command(std::string_view name, std::string args) {
    bool answered = false;
    commands->call(std::string(name), std::move(args), [&](CommandReply) { answered = true; });
    rt.run_until_idle();
    if (!answered) throw std::runtime_error("no answer to " + std::string(name));
  }

  // One run, as a user's first minutes after a start.
  void run_once() {
    phase = "startup";
    rt.run(e->state.with([](EngineState& s) { s.settings.autostart_init = false; }));
    rt.run(startup->with_persist([this](Persist& p) { return settle_autostart(p, autostart); }));
    phase = "connect";
    rt.run(run_connect(*e));
    rt.run_until_idle();
    phase = "finder";
    rt.run(finder_round(*e, FinderMode::Manual));
    phase = "announcements";
    rt.run(fetch_announcements(*e, 0s));
    phase = "switch";
    command("switch_sub", R"({"index":1})");
    command("switch_sub", R"({"index":0})");
    phase = "history";
    rt.advance(301s);
    rt.run(save_history_throttled(*e));
    phase = "other";
  }
};

void BM_StateLockLongestHold(benchmark::State& state) {
  LockWorld w(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) w.run_once();
  auto micros = [](std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
  };
  std::chrono::steady_clock::duration all{};
  for (const auto& [phase, d] : w.longest) {
    state.counters[phase + "_us"] = micros(d);
    all = std::max(all, d);
  }
  state.counters["longest_us"] = micros(all);
  state.SetLabel(std::to_string(state.range(0)) + " lines");
}
BENCHMARK(BM_StateLockLongestHold)->Arg(100)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
