// Connect latency on a whole machine (the real helper as a service, the fake
// core, the fake service): from switch_connection(on) to "connected", split
// into the flow's own waits (its pauses between polls of the starting core
// and between pipe attempts) and the rest, which is ours: the fetch, the
// pipe, the process start, the controller calls. Three starts of 200 lines
// (a fresh fetch, the protected cache file, the list already in memory), and
// fetches and cache starts at 100, 1,000 and 10,000 lines to show how the cost
// grows. Needs root; skipped otherwise.

#include <benchmark/benchmark.h>

#include <chrono>

#include "live_world.hpp"
#include "tovan/app/connect/connect.hpp"
#include "tovan/app/store/sub_cache.hpp"
#include "tovan/core/subid.hpp"

namespace {

using namespace tovan;
using namespace tovan::app;
using testing::LiveWorld;
using Clock = std::chrono::steady_clock;

const std::string kId = "0123456789abcdef";
enum Start { kFetch = 0, kCache = 1, kMemory = 2 };

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// When `what` ("state|stage") was first pushed since the last clear.
std::optional<Clock::time_point> pushed_at(const LiveWorld& w, const std::string& what) {
  for (const auto& p : w.pushes()) {
    if (p.what == what) return p.at;
  }
  return std::nullopt;
}

void BM_ConnectLatency(benchmark::State& state) {
  if (!LiveWorld::can_run()) {
    state.SkipWithError(LiveWorld::kSkipReason);
    return;
  }
  const auto start = static_cast<Start>(state.range(0));
  const auto lines = static_cast<std::size_t>(state.range(1));
  LiveWorld w;
  auto e = w.build();
  std::vector<std::string> names;
  for (std::size_t i = 0; i < lines; ++i) names.push_back("line " + std::to_string(i));
  w.sign_in(*e, kId, LiveWorld::subscription_body(names));
  w.run(switch_connection(*e, true));  // warms the cache file and the disk
  w.run(switch_connection(*e, false));

  double total = 0, waits = 0, fetch = 0, core = 0;
  for (auto _ : state) {
    if (start != kMemory) {
      w.run(e->state.with([](EngineState& s) { s.subscription.reset(); }));
      if (start == kFetch) remove_sub_cache(e->data_folder(), sha256_hex(kId));
    }
    w.sleeper.reset();
    w.clear_pushes();
    const auto t0 = Clock::now();
    w.run(switch_connection(*e, true));
    const auto connected = pushed_at(w, "connected|");
    if (!connected) {
      state.SkipWithError("the connection was not made");
      break;
    }
    const auto preparing = pushed_at(w, "connecting|正在准备连接").value_or(t0);
    state.SetIterationTime(std::chrono::duration<double>(*connected - t0).count());
    total += ms(*connected - t0);
    waits += static_cast<double>(w.sleeper.slept().count());
    fetch += ms(preparing - t0);
    core += ms(*connected - preparing);
    w.run(switch_connection(*e, false));
  }
  const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["total_ms"] = total / n;
  state.counters["waits_ms"] = waits / n;
  state.counters["ours_ms"] = (total - waits) / n;
  state.counters["to_core_start_ms"] = fetch / n;
  state.counters["core_start_ms"] = core / n;
}
BENCHMARK(BM_ConnectLatency)
    ->ArgNames({"start", "lines"})
    ->Args({kFetch, 100})
    ->Args({kFetch, 200})
    ->Args({kFetch, 1'000})
    ->Args({kFetch, 10'000})
    ->Args({kCache, 100})
    ->Args({kCache, 200})
    ->Args({kCache, 1'000})
    ->Args({kCache, 10'000})
    ->Args({kMemory, 200})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
