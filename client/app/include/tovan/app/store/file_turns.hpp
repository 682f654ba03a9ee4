#pragma once
// Orders the writes and removals of one file that run on several threads,
// some of them not awaited. Each step takes a turn when it is queued; one
// that runs after a later turn of the same file has run does nothing, so the
// file ends as the last queued step left it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>

namespace tovan::app {

class FileTurns {
 public:
  // Called where the steps are queued, in the order they are queued.
  std::uint64_t take(const std::filesystem::path& file) {
    std::lock_guard lock(mu_);
    return ++queued_[file];
  }
  // Runs `step` unless a later turn of `file` has run; steps run one at a time.
  template <class Step>
  bool run(const std::filesystem::path& file, std::uint64_t turn, Step&& step) {
    std::lock_guard lock(mu_);
    std::uint64_t& done = done_[file];
    if (turn <= done) return false;
    done = turn;
    step();
    return true;
  }

 private:
  std::mutex mu_;
  std::map<std::filesystem::path, std::uint64_t> queued_;
  std::map<std::filesystem::path, std::uint64_t> done_;
};

}  // namespace tovan::app
