// The line supervision's costs: one supervisor pass over 10,000 lines and one
// finder round over 100 to 10,000 lines with the view pushes the program
// wires, against an in-process fake core (virtual time, so only the engine's
// own work is measured), and the processor time that a connected, idle
// engine spends on real time (supervisor every 5 s, helper watchdog every
// 4 s, blocking work on a thread pool).
//
// The idle figure runs for TOVAN_IDLE_SECONDS of real time (default 5);
// `TOVAN_IDLE_SECONDS=60 scripts/bench.sh` gives the one-minute figure.
// The goal is under 0.1 % of one core.

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <deque>
#include <functional>
#include <optional>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include "../tests/support/fake_autostart.hpp"
#include "../tests/support/recording_log.hpp"
#include "../tests/support/step_doubles.hpp"
#include "../tests/support/virtual_runtime.hpp"
#include "engine_outside.hpp"
#include "tovan/app/connect/subscription_refresh.hpp"
#include "tovan/app/engine/finder.hpp"
#include "tovan/app/engine/retry.hpp"
#include "tovan/app/engine/supervisor.hpp"
#include "tovan/app/engine/helper_watch.hpp"
#include "tovan/app/view/build_view.hpp"
#include "tovan/app/view/content_feeds.hpp"
#include "tovan/core/provider.hpp"
#include "tovan/platform/credential_store_fake.hpp"

namespace {

using namespace tovan;
using namespace tovan::app;
using namespace std::chrono_literals;

// The window's side of the engine: counts the views and their bytes.
class CountingAppPort final : public bench::QuietAppPort {
 public:
  std::size_t views = 0;
  std::size_t view_bytes = 0;

  void emit(std::string_view event, std::string payload_json) override {
    if (event != "view") return;
    ++views;
    view_bytes += payload_json.size();
  }
};

// Counts the reads that reach the autostart entry itself; the engine sees it
// through the remembering layer, as in the program.
class CountingAutostart final : public platform::Autostart {
 public:
  std::size_t reads = 0;
  bool is_autostart_enabled() override {
    ++reads;
    return inner_.is_autostart_enabled();
  }
  bool autostart_entry_exists() override {
    ++reads;
    return inner_.autostart_entry_exists();
  }
  tl::expected<void, std::string> enable_autostart(bool on) override { return inner_.enable_autostart(on); }

 private:
  testing::FakeAutostart inner_;
};

// Everything outside the engine, in fakes; the clock, sleeper and pool are
// chosen by the benchmark.
struct Outside : bench::EngineOutside {
  testing::RecordingLog log;
  CountingAppPort app;
  CountingAutostart entry;
  platform::RememberedAutostart autostart{entry};
  platform::FakeCredentialStore credentials;

  Outside() : EngineOutside("bench") {}

  // Connects and stops at once: the bench measures the line tasks.
  struct NoCore : testing::TestConnectionSteps {
    asio::awaitable<void> run_connect(Engine&) override { co_return; }
    asio::awaitable<void> stop_core(Engine&) override { co_return; }
  };

  std::shared_ptr<Engine> build(const platform::Clock& clock, platform::Sleeper& sleeper,
                                runtime::BlockingPool& pool, asio::any_io_executor ex) {
    auto e = EngineOutside::build({clock, sleeper, log, pool, app, autostart, credentials}, std::move(ex));
    e->steps.view = std::make_shared<testing::SilentView>();
    e->steps.connection = std::make_shared<NoCore>();
    e->steps.subscription = std::make_shared<SubscriptionSync>();
    e->steps.lines = std::make_shared<FinderLineTasks>();
    e->steps.supervisor = std::make_shared<SupervisorPass>();
    return e;
  }
};

// A connected engine with `lines` lines, each probed a few times.
void connect_state(EngineState& s, std::size_t lines, ControllerClientPtr core, Instant now) {
  s.saved.ids = {"0123456789abcdef"};
  s.saved.active = 0;
  s.connection.state = ConnState::Connected;
  s.connection.wanted_on = true;
  s.connection.controller = std::move(core);
  s.connection.connected_since = now;
  Fetched f;
  for (std::size_t i = 0; i < lines; ++i)
    f.nodes.push_back(Node{"line " + std::to_string(i), "n" + std::to_string(i) + ".example", 443,
                           Vless{"uuid", std::nullopt, transport::Tcp{}, security::None{}}});
  f.info = UserInfo{1'000, 2'000, 1'000'000'000, 0, 0};
  for (const auto& node : f.nodes) {
    std::string name = proxy_id(node);
    s.lines.proxy_groups[name] = node.server;
    s.lines.proxy_endpoints[name] = {node.server, node.port};
    for (std::uint64_t k = 1; k <= 5; ++k) s.lines.monitor.record_probe(name, k, true, 80);
    s.lines.selector.record_sample(name, 80);
    s.lines.names.push_back(std::move(name));
  }
  s.subscription.fetched = std::move(f);
  s.subscription.fetched_at = now;
  s.lines.selector.set_current_node(s.lines.names.front(), std::nullopt);
  s.lines.monitor.set_monitor_current(s.lines.names.front(), 5, false);
}

// A connected engine in virtual time: blocking work drained in place.
struct VirtualEngine {
  testing::VirtualRuntime rt;
  Outside out;
  std::shared_ptr<Engine> e = out.build(rt.time, rt.time, rt.pool, rt.io.get_executor());

  explicit VirtualEngine(std::size_t lines) {
    const Instant now = rt.time.monotonic();
    auto core = out.controllers.client;
    rt.run(e->state.with([&](EngineState& s) { connect_state(s, lines, core, now); }));
  }
};

void BM_SupervisorPass(benchmark::State& state) {
  VirtualEngine v(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    v.rt.advance(5s);
    state.ResumeTiming();
    v.rt.run(supervise(*v.e));
  }
  state.SetLabel(std::to_string(state.range(0)) + " lines");
}
BENCHMARK(BM_SupervisorPass)->Arg(10000)->Unit(benchmark::kMicrosecond);

// A core whose delay tests take virtual time: each answer moves the clock by
// its delay over the number of tests running at once (the pace at which
// answers arrive), a line that does not answer by its whole time-out. Line
// delays are spread over 40..440 ms; every seventh line is dead.
class PacedCore final : public ControllerClient {
 public:
  explicit PacedCore(platform::VirtualTime& time) : time_(time) {}

  tl::expected<std::string, ControllerError> version() override { return std::string("{}"); }
  tl::expected<G, ControllerError> proxy_group(std::string_view) override { return G{}; }
  bool select_proxy(std::string_view) override { return true; }
  std::optional<std::uint32_t> proxy_delay_test(std::string_view line, std::string_view,
                                                std::uint32_t timeout_ms) override {
    const std::size_t h = std::hash<std::string_view>{}(line);
    const std::size_t at_once = timeout_ms == kScanTimeoutMs ? kScanParallel : kFinalistParallel;
    const bool dead = h % 7 == 0;
    const std::uint32_t delay = dead ? timeout_ms : static_cast<std::uint32_t>(40 + h % 400);
    time_.sleep_for(std::chrono::milliseconds(delay / at_once));
    if (dead) return std::nullopt;
    return delay;
  }
  tl::expected<Snapshot, ControllerError> connections() override { return Snapshot{}; }
  tl::expected<void, ControllerError> reload_provider() override { return {}; }
  tl::expected<void, ControllerError> replace_config(std::string_view) override { return {}; }
  tl::expected<void, ControllerError> refresh_rule_set(std::string_view) override { return {}; }

 private:
  platform::VirtualTime& time_;
};

// Blocking work one job at a time, so the engine sees each answer when it
// comes instead of a whole batch at one instant.
class OneByOnePool final : public runtime::BlockingPool {
 public:
  void post(std::function<void()> job) override { jobs_.push_back(std::move(job)); }
  bool run_one() {
    if (jobs_.empty()) return false;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    job();
    return true;
  }

 private:
  std::deque<std::function<void()>> jobs_;
};

// A finder round as the program runs it: the view pushed (at most one per
// 100 ms) through the program's view builder to the window's port.
struct FinderWorld {
  asio::io_context io;
  platform::VirtualTime time;
  OneByOnePool pool;
  Outside out;
  ContentViewFeeds feeds;
  std::shared_ptr<Engine> e = out.build(time, time, pool, io.get_executor());

  explicit FinderWorld(std::size_t lines) {
    e->steps.view = std::make_shared<FeedsView>(feeds);
    auto core = std::make_shared<PacedCore>(time);
    const Instant now = time.monotonic();
    run(e->state.with([&](EngineState& s) { connect_state(s, lines, core, now); }));
  }

  template <typename T>
  T run(asio::awaitable<T> a) {
    std::optional<T> result;
    asio::co_spawn(io, std::move(a), [&](std::exception_ptr ex, T v) {
      if (ex) std::rethrow_exception(ex);
      result.emplace(std::move(v));
    });
    while (!result) {
      io.restart();
      const std::size_t handlers = io.poll();
      if (!pool.run_one() && handlers == 0 && !result) throw std::runtime_error("round stuck");
    }
    time.clear_blocking_sleeps();
    return std::move(*result);
  }
  void run(asio::awaitable<void> a) {
    run([](asio::awaitable<void> inner) -> asio::awaitable<bool> {
      co_await std::move(inner);
      co_return true;
    }(std::move(a)));
  }
};

// The round's cost, the views it pushed, the virtual time it spans and the
// autostart reads that reached the entry (none: the view reads it from memory).
void BM_FinderRound(benchmark::State& state) {
  FinderWorld w(static_cast<std::size_t>(state.range(0)));
  const std::size_t reads = w.out.entry.reads;
  std::size_t rounds = 0;
  const auto t0 = w.time.monotonic();
  for (auto _ : state) {
    const bool found = w.run(finder_round(*w.e, FinderMode::Repair));
    benchmark::DoNotOptimize(found);
    ++rounds;
  }
  const double per_round = static_cast<double>(std::max<std::size_t>(rounds, 1));
  state.counters["views"] = static_cast<double>(w.out.app.views) / per_round;
  state.counters["view_kB"] = static_cast<double>(w.out.app.view_bytes) / per_round / 1024.0;
  state.counters["round_s"] = std::chrono::duration<double>(w.time.monotonic() - t0).count() / per_round;
  state.counters["entry_reads"] = static_cast<double>(w.out.entry.reads - reads);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FinderRound)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

asio::awaitable<void> supervisor_loop(Engine& e) {
  for (;;) {
    co_await e.ports.sleeper.sleep(5s);
    co_await supervise(e);
  }
}

// Real time, real threads: what a connected engine costs while nothing happens.
void BM_IdleConnectedEngine(benchmark::State& state) {
  const char* env = std::getenv("TOVAN_IDLE_SECONDS");
  const int seconds = env ? std::max(1, std::atoi(env)) : 5;
  // The io_context and the pool go before the engine: frames still
  // suspended in them may hold the engine's locks.
  auto io = std::make_unique<asio::io_context>();
  auto pool = std::make_unique<runtime::ThreadBlockingPool>(2);
  platform::SystemClock clock;
  Outside out;
  auto e = out.build(clock, platform::system_sleeper(), *pool, io->get_executor());
  const Instant now = clock.monotonic();
  auto core = out.controllers.client;
  asio::co_spawn(*io, e->state.with([&](EngineState& s) { connect_state(s, 200, core, now); }),
                 [](std::exception_ptr) {});
  io->run();
  io->restart();

  for (auto _ : state) {
    auto work = asio::make_work_guard(*io);
    asio::co_spawn(*io, supervisor_loop(*e), [](std::exception_ptr) {});
    asio::co_spawn(*io, helper_watchdog(*e), [](std::exception_ptr) {});
    const std::clock_t cpu0 = std::clock();
    const auto wall0 = std::chrono::steady_clock::now();
    std::thread runner([&io] { io->run(); });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    io->stop();
    runner.join();
    const double cpu = static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    state.counters["cpu_percent_of_one_core"] = 100.0 * cpu / wall;
    state.counters["seconds"] = wall;
  }
  pool.reset();
  io.reset();
}
BENCHMARK(BM_IdleConnectedEngine)->Iterations(1)->Repetitions(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
