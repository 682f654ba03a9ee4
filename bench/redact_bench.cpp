#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tovan/core/redact.hpp"

namespace {

// A typical engine line: label, node name, address, host, identifier, numbers.
const std::string kLine =
    "switch: line t-3f9a0c1b2d -> t-0a1b2c3d4e (delay 182 ms, score 0.93) via 203.0.113.7:443 "
    "host edge-hk.example.net fetch sub 0123456789abcdef ok, retry in 30 s; state.json saved; "
    "next check at 12:00:05 for 3 lines";

// `count` proxy names as the engine hands them over, the two in kLine among them.
std::vector<std::string> line_names(std::size_t count) {
  std::vector<std::string> names;
  names.reserve(count);
  for (std::size_t i = 0; names.size() < count; ++i) {
    if (i == count / 3) names.push_back("t-3f9a0c1b2d");
    else if (i == count / 2) names.push_back("t-0a1b2c3d4e");
    else names.push_back(fmt::format("t-{:010x}", (i * 0x9e3779b97f4aULL) & 0xffffffffffULL));
  }
  return names;
}

// One 200-byte log line while the session knows N line names: the cost must
// not grow with N.
void BM_RedactLine200(benchmark::State& state) {
  const std::string line = kLine.substr(0, 200);
  if (line.size() != 200) state.SkipWithError("line is not 200 bytes");
  const tovan::RedactNames names(line_names(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(tovan::redact_line(line, names));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_RedactLine200)->Arg(0)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000);

// What a new node list costs the log once: the names made ready for lookups.
void BM_RedactNamesPrepare(benchmark::State& state) {
  const auto list = line_names(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tovan::RedactNames(list));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RedactNamesPrepare)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Complexity(benchmark::oN);

// Grows the text to show the cost is linear in its length.
void BM_RedactText(benchmark::State& state) {
  std::string text;
  while (text.size() < static_cast<std::size_t>(state.range(0))) text += kLine + "\n";
  text.resize(static_cast<std::size_t>(state.range(0)));
  const tovan::RedactNames names(line_names(5));
  for (auto _ : state) benchmark::DoNotOptimize(tovan::redact_line(text, names));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RedactText)->RangeMultiplier(4)->Range(1 << 10, 64 << 10)->Complexity(benchmark::oN);

}  // namespace
