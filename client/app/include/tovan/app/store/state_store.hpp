#pragma once
// state.json in the data folder: loaded once at start, saved whole after every
// change, and salvaged key by key when damaged (a byte copy of the damaged
// file is kept as state.json.bad).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tovan/app/store/persist.hpp"
#include "tovan/core/json_value.hpp"

namespace tovan {

class StateStore {
 public:
  explicit StateStore(std::filesystem::path state_file) : path(std::move(state_file)) {}
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  // The number the next save carries. Take it under the engine's state lock,
  // in the same critical section that reads the record to be saved.
  std::uint64_t take_seq() { return next_seq.fetch_add(1); }

  // The folder that holds state.json, where the history and caches lie too.
  std::filesystem::path folder() const;

  const std::filesystem::path path;
  std::atomic<std::uint64_t> next_seq{1};

 private:
  friend void save_state(StateStore& store, std::uint64_t seq, const Persist& record);
  friend std::uint64_t last_written(StateStore& store);
  std::mutex save_lock_;
  std::uint64_t last_written_ = 0;  // guarded by save_lock_
};

// Creates the data folder (a failure is ignored) and makes its store.
StateStore open_state_store(const std::filesystem::path& data_folder);

// Never fails: a missing file gives the defaults; a damaged one is copied to
// state.json.bad and salvaged, with one "ERROR" log line.
Persist load_state(StateStore& store);

// The record from a damaged file's value, key by key: each key whose value
// does not read together with those kept before it is dropped and named.
std::pair<Persist, std::vector<std::string>> salvage_persist(const json::Value& value);

// Writes `record` unless a save with a higher number was written already. A
// failed write keeps the previous file whole and logs one "ERROR" line.
void save_state(StateStore& store, std::uint64_t seq, const Persist& record);

// The number of the last save that replaced state.json.
std::uint64_t last_written(StateStore& store);

}  // namespace tovan
