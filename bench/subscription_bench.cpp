#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tovan/app/store/sub_cache.hpp"
#include "tovan/core/json_events.hpp"
#include "tovan/core/provider.hpp"
#include "tovan/core/subscription.hpp"
#include "../tests/support/base64.hpp"

namespace {

// A mix of the link kinds a service sends, every line distinct; 10,000 of them
// still fit the 2 MiB body limit once base64-encoded.
std::string links(std::int64_t count) {
  std::string text;
  for (std::int64_t i = 0; i < count; ++i) {
    const auto port = 10000 + i % 50000;
    switch (i % 4) {
      case 0:
        text += fmt::format(
            "vless://8a1c2e3f-4b5d-6e7f-8091-a2b3c4d5e6f7@hk{}.ex.net:{}?type=ws&path=%2Fws{}"
            "&host=cdn.ex.net&security=tls&sni=hk.ex.net#%E9%A6%99%E6%B8%AF%20{}\n",
            i, port, i, i);
        break;
      case 1:
        text += fmt::format(
            "vless://8a1c2e3f-4b5d-6e7f-8091-a2b3c4d5e6f7@203.0.{}.{}:{}?security=reality"
            "&pbk=Zx9yW8vU7tS6rQ5pO4nM3lK2jI1hG0fE&sid=0a1b&sni=www.ex.com"
            "&flow=xtls-rprx-vision#JP%20{}\n",
            i / 250 % 256, i % 250, port, i);
        break;
      case 2:
        text += fmt::format(
            "hysteria2://s3cret-pass@[2001:db8::{:x}]:{},20000-30000?sni=sg.ex.net"
            "&obfs=salamander&obfs-password=ob{}#SG%20{}\n",
            i, port, i, i);
        break;
      default:
        text += fmt::format(
            "vless://8a1c2e3f-4b5d-6e7f-8091-a2b3c4d5e6f7@us{}.ex.net:{}?type=xhttp&path=%2Fx{}"
            "&security=tls&extra=%7B%22xPaddingBytes%22%3A%22100-1000%22%7D#US%20{}\n",
            i, port, i, i);
    }
  }
  return text;
}

using tovan::test::base64;

// Decode a base64 body of N links, as a fetch does. 100,000 links are past
// the fetch's body limit; they are decoded all the same to show the growth.
void BM_Decode(benchmark::State& state) {
  const std::string body = base64(links(state.range(0)));
  for (auto _ : state) {
    auto nodes = tovan::decode_subscription(body);
    if (!nodes || static_cast<std::int64_t>(nodes->size()) != state.range(0)) {
      state.SkipWithError("wrong node count");
      break;
    }
    benchmark::DoNotOptimize(nodes);
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Decode)
    ->RangeMultiplier(10)
    ->Range(100, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// Decode a base64 body and write its node file, as a fetch and a core start do.
void BM_DecodeAndBuildNodeFile(benchmark::State& state) {
  const std::string body = base64(links(state.range(0)));
  for (auto _ : state) {
    auto nodes = tovan::decode_subscription(body);
    if (!nodes || static_cast<std::int64_t>(nodes->size()) != state.range(0)) {
      state.SkipWithError("wrong node count");
      break;
    }
    benchmark::DoNotOptimize(tovan::build_provider_file(*nodes));
  }
  if (state.range(0) == 10000 && body.size() > tovan::kSubscriptionBodyLimit) {
    state.SkipWithError("body over the fetch limit");
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_DecodeAndBuildNodeFile)
    ->RangeMultiplier(10)
    ->Range(100, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// Read a written subscription cache of N lines back into its records, through
// the parser's events (`events` 1) or through a value tree (0), to show both
// on the same machine at once.
void BM_ReadSubCache(benchmark::State& state) {
  auto nodes = tovan::decode_subscription(base64(links(state.range(1))));
  if (!nodes) {
    state.SkipWithError("the links did not decode");
    return;
  }
  const tovan::SubCache cache{tovan::Fetched{std::move(*nodes), tovan::UserInfo{1, 2, 3, 4, 0}, 5, 24}, 6};
  const std::string text = tovan::json::to_compact(cache);
  const bool events = state.range(0) == 1;
  for (auto _ : state) {
    auto back = events ? tovan::json::read_events<tovan::SubCache>(text) : tovan::json::read_text<tovan::SubCache>(text);
    if (!back || back->fetched.nodes.size() != cache.fetched.nodes.size()) {
      state.SkipWithError("the cache did not read back");
      break;
    }
    benchmark::DoNotOptimize(back);
  }
  state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReadSubCache)
    ->ArgNames({"events", "lines"})
    ->ArgsProduct({{0, 1}, {100, 1000, 10000}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
