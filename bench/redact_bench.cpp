#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tovan/core/redact.hpp"

namespace {

// A typical engine line: label, node name, address, host, identifier, numbers.
const std::string kLine =
    "switch: line t-3f9a0c1b2d -> t-0a1b2c3d4e (delay 182 ms, score 0.93) via 203.0.113.7:443 "
    "host edge-hk.example.net fetch sub 0123456789abcdef ok, retry in 30 s; state.json saved; "
    "next check at 12:00:05 for 3 lines";

const std::vector<std::string> kNames = {"t-3f9a0c1b2d", "t-0a1b2c3d4e", "t-99aa88bb77",
                                         "t-1234567890", "t-abcdef0123"};

void BM_RedactLine200(benchmark::State& state) {
  const std::string line = kLine.substr(0, 200);
  if (line.size() != 200) state.SkipWithError("line is not 200 bytes");
  for (auto _ : state) benchmark::DoNotOptimize(tovan::redact_line(line, kNames));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_RedactLine200);

// The same line before any node list has been applied.
void BM_RedactLine200NoNames(benchmark::State& state) {
  const std::string line = kLine.substr(0, 200);
  for (auto _ : state) benchmark::DoNotOptimize(tovan::redact_line(line, {}));
}
BENCHMARK(BM_RedactLine200NoNames);

// Grows the text to show the cost is linear in its length.
void BM_RedactText(benchmark::State& state) {
  std::string text;
  while (text.size() < static_cast<std::size_t>(state.range(0))) text += kLine + "\n";
  text.resize(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tovan::redact_line(text, kNames));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RedactText)->RangeMultiplier(4)->Range(1 << 10, 64 << 10)->Complexity(benchmark::oN);

}  // namespace
