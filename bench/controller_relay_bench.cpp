// What the helper's controller relay adds to a call of the application: a
// delay check (the call the line rounds make by the hundred) sent by the
// application's controller client straight to the fake core's own TCP
// controller, and the same check through the relay to the core's socket,
// each call on a connection of its own as the client makes them. The calls
// alternate, so both see the same machine. Counters: the median of each
// and the median added by the relay (the goal: at most 1 ms).

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tovan/app/controller/controller_client.hpp"
#include "tovan/helper/controller_relay.hpp"
#include "tovan/platform/local_port.hpp"
#include "tovan/platform/process.hpp"

namespace {

using namespace tovan;
using namespace std::chrono_literals;

constexpr const char* kSecret = "0123456789abcdef0123456789abcdef";
constexpr const char* kLine = "t-0000000001";
constexpr const char* kProbe = "http://127.0.0.1:9/generate_204";

struct World {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("tovan-relay-bench-" + std::to_string(std::random_device{}()));
  std::uint16_t core_port = *platform::bind_free_loopback_port();
  std::uint16_t relay_port = *platform::bind_free_loopback_port();
  platform::ChildProcess core;
  std::unique_ptr<helper::ControllerRelay> relay;

  World() {
    std::filesystem::create_directories(dir);
    const auto socket = dir / "core.sock";
    std::ofstream(dir / "nodes.yaml") << R"({"proxies": [{"name": "t-0000000001"}]})";
    // The core serves both: its own TCP controller for the direct calls and
    // the socket the relay reaches.
    std::ofstream(dir / "config.yaml") << nlohmann::json{
        {"external-controller", fmt::format("127.0.0.1:{}", core_port)},
        {"external-controller-unix", socket.string()},
        {"secret", kSecret},
        {"proxy-providers", {{"tovan", {{"type", "file"}, {"path", "./nodes.yaml"}}}}}}.dump();
    core = std::move(*platform::spawn_process(
        TOVAN_FAKE_CORE, {"tovan-core", "-d", dir.string(), "-f", (dir / "config.yaml").string()}));
    relay = std::move(*helper::ControllerRelay::start(
        helper::RelaySettings{"127.0.0.1", relay_port, kSecret, socket, {}, {}}));
    for (int i = 0; i < 200 && !(up(core_port) && up(relay_port)); ++i) std::this_thread::sleep_for(20ms);
  }
  ~World() {
    relay.reset();
    (void)core.terminate();
    (void)core.wait();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  static bool up(std::uint16_t port) {
    return app::new_controller_client(fmt::format("127.0.0.1:{}", port), kSecret)->version().has_value();
  }
};

double median_us(std::vector<double>& v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

void BM_DelayCheckThroughTheRelay(benchmark::State& state) {
  World w;
  auto direct = app::new_controller_client(fmt::format("127.0.0.1:{}", w.core_port), kSecret);
  auto relayed = app::new_controller_client(fmt::format("127.0.0.1:{}", w.relay_port), kSecret);
  std::vector<double> straight, through;
  auto time_one = [](const app::ControllerClientPtr& client, std::vector<double>& into) {
    const auto start = std::chrono::steady_clock::now();
    auto delay = client->proxy_delay_test(kLine, kProbe, 2000);
    into.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    return delay.has_value();
  };
  for (auto _ : state) {
    if (!time_one(direct, straight) || !time_one(relayed, through)) {
      state.SkipWithError("a delay check failed");
      break;
    }
  }
  const double a = median_us(straight);
  const double b = median_us(through);
  state.counters["p50_direct_us"] = a;
  state.counters["p50_relay_us"] = b;
  state.counters["p50_added_us"] = b - a;
}
BENCHMARK(BM_DelayCheckThroughTheRelay)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
