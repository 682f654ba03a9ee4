/*
 * Measures the cost of writing one log line in two ways: through the whole logger, and as bare
 * file calls on a file of its own. The gap between the two figures is what the logger adds. Each
 * benchmark works in a temporary folder that is removed when it ends.
 */
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "tovan/platform/clock.hpp"
#include "tovan/platform/log.hpp"

namespace {

namespace fs = std::filesystem;

const std::string kText =
    "switch: line t-3f9a0c1b2d -> t-0a1b2c3d4e (delay 182 ms) via 203.0.113.7:443 host edge-hk.example.net";

struct Folder {
  fs::path path = fs::temp_directory_path() / ("tovan-log-bench-" + std::to_string(::getpid()));
  Folder() { fs::create_directories(path); }
  ~Folder() { fs::remove_all(path); }
};

// One whole log_line: time stamp, redaction, size check, open, write, close.
void BM_LogLine(benchmark::State& state) {
  Folder dir;
  tovan::platform::Logger log(dir.path, tovan::platform::system_clock());
  const std::vector<std::string> names = {"t-3f9a0c1b2d", "t-0a1b2c3d4e"};
  log.set_names(names);
  for (auto _ : state) log.write(tovan::platform::kLevelInfo, kText);
}
BENCHMARK(BM_LogLine);

// Only the file calls every line must make, for comparison.
void BM_FileCallsOnly(benchmark::State& state) {
  Folder dir;
  const fs::path file = dir.path / "morvek.log";
  const std::string line = "2024-03-01 08:00:00 INFO " + kText + "\n";
  for (auto _ : state) {
    // Zeroed, so st_size reads 0 on the first turn, when the file does not exist yet and stat
    // fails.
    struct stat st{};
    benchmark::DoNotOptimize(::stat(file.c_str(), &st));
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    ::close(fd);
    // The size was read before this turn's write, so the file goes past 1 MiB before it is
    // emptied.
    if (st.st_size > (1 << 20)) ::truncate(file.c_str(), 0);
  }
}
BENCHMARK(BM_FileCallsOnly);

}  // namespace
