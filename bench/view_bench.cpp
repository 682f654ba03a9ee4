// The view snapshot of a connected engine and its JSON, for 200 and for
// 10,000 lines (every line probed, the current one measured).

#include <benchmark/benchmark.h>

#include "../tests/support/fake_view_feeds.hpp"
#include "tovan/app/view/build_view.hpp"
#include "tovan/core/provider.hpp"
#include "tovan/platform/clock.hpp"

namespace {

using namespace tovan;
using namespace tovan::app;

// Fills a plain EngineState directly, with no engine, lock or event loop. `lines` must be at least
// 1, because the first name becomes the current node.
EngineState connected_state(std::size_t lines) {
  EngineState s;
  s.saved.ids = {"0123456789abcdef", "fedcba9876543210"};
  s.saved.active = 0;
  s.connection.state = ConnState::Connected;
  Fetched f;
  for (std::size_t i = 0; i < lines; ++i) {
    f.nodes.push_back(Node{"line " + std::to_string(i), "n" + std::to_string(i) + ".example", 443,
                           Vless{"uuid", std::nullopt, transport::Tcp{}, security::None{}}});
  }
  f.info = UserInfo{1'000, 2'000, 1'000'000, 0, 0};
  s.subscription.fetched = f;
  for (std::size_t i = 0; i < lines; ++i) {
    std::string name = proxy_id(f.nodes[i]);
    for (std::uint64_t k = 1; k <= 10; ++k) s.lines.monitor.record_probe(name, k, k % 3 != 0, 50 + i % 300);
    s.lines.selector.record_sample(name, 80);
    // The move comes last, since the calls above still read `name`.
    s.lines.names.push_back(std::move(name));
  }
  s.lines.selector.set_current_node(s.lines.names.front(), std::nullopt);
  for (int i = 0; i < 50; ++i) {
    s.settings.custom_rules.push_back(CustomRule{matcher::Domain{"site" + std::to_string(i) + ".example"}, Action::Proxy, true});
  }
  s.finder.progress = ProbeProgressState{true, false, 3, 8, 0, 3};
  return s;
}

// The state is built once, outside the timed loop, so a pass costs one view_of call and the
// destruction of its result.
void BM_ViewSnapshot(benchmark::State& state) {
  EngineState s = connected_state(static_cast<std::size_t>(state.range(0)));
  tovan::testing::FakeViewFeeds feeds;
  ViewContext ctx{platform::system_clock(), feeds, true};
  for (auto _ : state) benchmark::DoNotOptimize(view_of(s, ctx));
}
BENCHMARK(BM_ViewSnapshot)->Arg(200)->Arg(10'000);

// The extra time over BM_ViewSnapshot at the same line count is the cost of the JSON text.
void BM_ViewSnapshotAndJson(benchmark::State& state) {
  EngineState s = connected_state(static_cast<std::size_t>(state.range(0)));
  tovan::testing::FakeViewFeeds feeds;
  ViewContext ctx{platform::system_clock(), feeds, true};
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string json = view_to_json(view_of(s, ctx));
    // Overwritten on each pass, so the counter reports the size of one JSON text, not a sum.
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ViewSnapshotAndJson)->Arg(200)->Arg(10'000);

}  // namespace
