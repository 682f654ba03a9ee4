// Connect latency on a whole machine (the real helper as a service, the fake
// core, the fake service): from switch_connection(on) to "connected", split
// into the flow's own waits (its pauses between polls of the starting core
// and between pipe attempts) and the rest, which is ours: the fetch, the
// pipe, the process start, the controller calls. Three starts of 200 lines
// (a fresh fetch, the protected cache file, the list already in memory), and
// fetches and cache starts at 100, 1,000 and 10,000 lines to show how the cost
// grows. Needs root; skipped otherwise.
//
// The rest is split three ways, since only the app's and the helper's part
// is ours to cut: the helper's (its pipe calls as the app sees them: the
// request's encoding, the pipe, the helper's checks and writes, the core's
// spawn), the fake core's (from the start's answer to the core's first
// version answer, less the flow's pauses in between) and the app's (the
// remainder: the fetch or the cache, decoding, the node file, the
// configuration, the controller calls after the core is up).

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>
#include <mutex>

#include "live_world.hpp"
#include "tovan/app/connect/connect.hpp"
#include "tovan/app/controller/controller_client.hpp"
#include "tovan/app/helper/helper_client.hpp"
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

// The times of one connect the two decorators below take.
struct Marks {
  mutable std::mutex mu;
  Clock::duration in_helper{};
  std::optional<Clock::time_point> started;     // the start request answered
  std::chrono::milliseconds slept_at_start{0};  // the flow's pauses until then
  std::optional<Clock::duration> core_up;       // started → first version, less pauses

  void clear() {
    std::lock_guard lock(mu);
    in_helper = {};
    started.reset();
    core_up.reset();
  }
};

// The world's helper client, adding up the time its calls take.
class TimedHelper final : public HelperClient {
 public:
  TimedHelper(HelperClient& inner, testing::TimedSleeper& sleeper, Marks& marks)
      : inner_(inner), sleeper_(sleeper), marks_(marks) {}
  tl::expected<Response, PipeError> call(const Request& request, std::chrono::milliseconds reply_limit,
                                         std::stop_token stop) override {
    const auto t0 = Clock::now();
    auto answer = inner_.call(request, reply_limit, stop);
    const auto t1 = Clock::now();
    std::lock_guard lock(marks_.mu);
    marks_.in_helper += t1 - t0;
    if (std::holds_alternative<request::Start>(request)) {
      marks_.started = t1;
      marks_.slept_at_start = sleeper_.slept();
    }
    return answer;
  }
  HelperServiceState query_service() override { return inner_.query_service(); }
  bool start_service() override { return inner_.start_service(); }
  tl::expected<void, HelperLaunchOutcome> install_elevated(const std::string& path) override {
    return inner_.install_elevated(path);
  }

 private:
  HelperClient& inner_;
  testing::TimedSleeper& sleeper_;
  Marks& marks_;
};

// A controller client noting when the started core first answers its version.
class TimedController final : public ControllerClient {
 public:
  TimedController(ControllerClientPtr inner, testing::TimedSleeper& sleeper, Marks& marks)
      : inner_(std::move(inner)), sleeper_(sleeper), marks_(marks) {}
  tl::expected<std::string, ControllerError> version() override {
    auto v = inner_->version();
    const auto t = Clock::now();
    std::lock_guard lock(marks_.mu);
    if (v && marks_.started && !marks_.core_up)
      marks_.core_up = (t - *marks_.started) - (sleeper_.slept() - marks_.slept_at_start);
    return v;
  }
  tl::expected<G, ControllerError> proxy_group(std::string_view g) override { return inner_->proxy_group(g); }
  bool select_proxy(std::string_view line) override { return inner_->select_proxy(line); }
  std::optional<std::uint32_t> proxy_delay_test(std::string_view line, std::string_view url,
                                                std::uint32_t timeout_ms) override {
    return inner_->proxy_delay_test(line, url, timeout_ms);
  }
  tl::expected<Snapshot, ControllerError> connections() override { return inner_->connections(); }
  tl::expected<void, ControllerError> reload_provider() override { return inner_->reload_provider(); }
  tl::expected<void, ControllerError> replace_config(std::string_view config) override {
    return inner_->replace_config(config);
  }
  tl::expected<void, ControllerError> refresh_rule_set(std::string_view name) override {
    return inner_->refresh_rule_set(name);
  }

 private:
  ControllerClientPtr inner_;
  testing::TimedSleeper& sleeper_;
  Marks& marks_;
};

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
  Marks marks;
  TimedHelper helper(w.helper, w.sleeper, marks);
  auto e = w.build(&helper);
  e->ports.controllers = [inner = e->ports.controllers, &w, &marks](std::string address, std::string secret) {
    return std::make_shared<TimedController>(inner(std::move(address), std::move(secret)), w.sleeper, marks);
  };
  std::vector<std::string> names;
  for (std::size_t i = 0; i < lines; ++i) names.push_back("line " + std::to_string(i));
  w.sign_in(*e, kId, LiveWorld::subscription_body(names));
  // The world has just copied the core into place, and the helper hashes a
  // core changed in the last 100 ms again at each ping, as it may still be
  // being written. On a user's machine it was put there long before.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  w.run(switch_connection(*e, true));  // warms the cache file and the disk
  w.run(switch_connection(*e, false));

  double total = 0, waits = 0, fetch = 0, core = 0, in_helper = 0, fake_core = 0;
  for (auto _ : state) {
    if (start != kMemory) {
      w.run(e->state.with([](EngineState& s) { s.subscription.fetched.reset(); }));
      if (start == kFetch) remove_sub_cache(e->data_folder(), sha256_hex(kId));
    }
    w.sleeper.reset();
    w.clear_pushes();
    marks.clear();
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
    {
      std::lock_guard lock(marks.mu);
      in_helper += ms(marks.in_helper);
      fake_core += ms(marks.core_up.value_or(Clock::duration{}));
    }
    w.run(switch_connection(*e, false));
  }
  const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["total_ms"] = total / n;
  state.counters["waits_ms"] = waits / n;
  state.counters["ours_ms"] = (total - waits) / n;
  state.counters["helper_ms"] = in_helper / n;
  state.counters["fake_core_ms"] = fake_core / n;
  state.counters["app_ms"] = (total - waits - in_helper - fake_core) / n;
  state.counters["app_helper_ms"] = (total - waits - fake_core) / n;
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
