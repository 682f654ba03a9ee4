/*
 * Checks loading and saving of state.json on real files in temporary folders. The load tests
 * compare the record, the log lines and the .bad copy that damaged input leaves behind. The save
 * tests write numbered records that can be recognised again from the file's text, so a read tells
 * which version won or that the file is torn. Saves carry a sequence number from the store, and
 * the tests cover its order across plain calls, threads and killed processes.
 */
#include "tovan/app/store/state_store.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"
#include "log_capture.hpp"

namespace fs = std::filesystem;
using tovan::load_state;
using tovan::parse_persist;
using tovan::Persist;
using tovan::save_state;
using tovan::open_state_store;
using tovan::write_persist_pretty;
using tovan::testing::LogCapture;
using tovan::testing::slurp;
using tovan::testing::spit;
using tovan::testing::TempDir;

namespace {

const fs::path kFixtures = fs::path(TOVAN_TEST_DATA) / "state";

// A line feed at the end adds no empty line: "a\n" gives one line and "a\n\n" gives two. An empty
// text gives none, so an empty log.txt equals a capture without lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The content depends on n alone, so version_in can build the same record again and compare it
// whole.
Persist version(int n) {
  Persist p;
  p.install_id = fmt::format("v{}", n);
  // Enough text that a write takes more than one system call.
  for (int i = 0; i < 200; ++i) p.announce_read_ids.push_back(fmt::format("{}-{:04}", n, i));
  return p;
}

// The version a file holds, or -1 when it is not exactly one of them.
int version_in(const std::string& text) {
  auto p = parse_persist(text);
  if (!p || !p->install_id || !p->install_id->starts_with("v")) return -1;
  int n = std::stoi(p->install_id->substr(1));
  // The id alone is not enough: a record that says v7 but lacks some of its 200 read ids gives -1.
  return *p == version(n) ? n : -1;
}

}  // namespace

// Each folder holds a state.json (or none), the record expected from it
// (expected.json, as the store would save it) and the log line expected
// (log.txt, empty for none). A logged load keeps a byte copy as .bad.
TEST(StateLoad, DamagedFixtures) {
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(kFixtures)) {
    // Skips plain files beside the folders, such as the default.json that a save test reads.
    if (!entry.is_directory()) continue;
    ++seen;
    const auto name = entry.path().filename().string();
    SCOPED_TRACE(name);
    // The store works on a copy, so a load that sets files aside leaves the fixtures alone.
    TempDir dir;
    const auto input = entry.path() / "state.json";
    const bool has_input = fs::exists(input);
    if (has_input) fs::copy_file(input, dir.path / "state.json");

    // Starts before the store is opened, so lines logged by opening count as well.
    LogCapture log;
    auto store = open_state_store(dir.path);
    const Persist got = load_state(store);

    EXPECT_EQ(write_persist_pretty(got), slurp(entry.path() / "expected.json"));
    const auto expected_log = lines_of(slurp(entry.path() / "log.txt"));
    EXPECT_EQ(log.lines(), expected_log);
    if (expected_log.empty()) {
      EXPECT_FALSE(fs::exists(dir.path / "state.json.bad"));
    } else {
      EXPECT_EQ(slurp(dir.path / "state.json.bad"), slurp(input));
    }
    if (has_input) {
      EXPECT_EQ(slurp(dir.path / "state.json"), slurp(input)) << "loading never writes state.json";
    } else {
      EXPECT_FALSE(fs::exists(dir.path / "state.json"));
    }
  }
  // Keeps the test from passing on an empty or half-filled fixture folder.
  EXPECT_GE(seen, 15);
}

TEST(StateLoad, NewerDamagedFileReplacesTheOldCopy) {
  TempDir dir;
  // The old copy is longer on purpose: overwriting without cutting it would leave its tail behind
  // the "[".
  spit(dir.path / "state.json.bad", "old copy, much longer than the new one");
  spit(dir.path / "state.json", "[");
  auto store = open_state_store(dir.path);
  LogCapture log;
  EXPECT_EQ(load_state(store), Persist{});
  EXPECT_EQ(slurp(dir.path / "state.json.bad"), "[");
}

TEST(StateLoad, UnreadableFileGivesDefaultsAndOneLine) {
  TempDir dir;
  // A directory in its place fails to read for root too, whom permission bits would not stop.
  fs::create_directory(dir.path / "state.json");  // exists, but no file to read
  auto store = open_state_store(dir.path);
  LogCapture log;
  EXPECT_EQ(load_state(store), Persist{});
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("ERROR state: ")) << log.lines()[0];
}

// A file far above any real one is damaged: set aside unread, defaults, one
// line. One at the bound still loads.
TEST(StateLoad, FileAboveEightMebibytesIsSetAsideUnread) {
  constexpr std::size_t kBound = 8u << 20;
  const std::string record = R"({"block_ads": true})";
  // 8 << 20 is 8388608, which still loads. One byte more gives the 8388609 named in the log line.
  for (std::size_t size : {kBound, kBound + 1}) {
    SCOPED_TRACE(size);
    TempDir dir;
    // Trailing blanks keep it a valid record of any length.
    const std::string text = record + std::string(size - record.size(), ' ');
    spit(dir.path / "state.json", text);
    auto store = open_state_store(dir.path);
    LogCapture log;
    const Persist got = load_state(store);
    if (size == kBound) {
      EXPECT_TRUE(got.block_ads);
      EXPECT_TRUE(log.lines().empty());
      continue;
    }
    EXPECT_EQ(got, Persist{});
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("ERROR state: state.json is 8388609 bytes")) << log.lines()[0];
    EXPECT_EQ(fs::file_size(dir.path / "state.json.bad"), size);
    // The oversized file is moved away, while the damaged fixtures keep their state.json next to
    // the copy.
    EXPECT_FALSE(fs::exists(dir.path / "state.json"));
  }
}

TEST(StateStore, MakesTheDataFolder) {
  TempDir dir;
  auto store = open_state_store(dir.path / "a" / "Tovan");
  EXPECT_TRUE(fs::is_directory(dir.path / "a" / "Tovan"));
  EXPECT_EQ(store.path, dir.path / "a" / "Tovan" / "state.json");
  EXPECT_EQ(store.folder(), dir.path / "a" / "Tovan");
  EXPECT_EQ(store.take_seq(), 1u);
  EXPECT_EQ(store.take_seq(), 2u);
  // A bare file name has an empty parent path, so folder() has to answer "." for it.
  EXPECT_EQ(tovan::StateStore("state.json").folder(), fs::path("."));
}

TEST(StateSave, WritesThePrettyRecordWhole) {
  TempDir dir;
  auto store = open_state_store(dir.path);
  save_state(store, store.take_seq(), Persist{});
  EXPECT_EQ(slurp(store.path), slurp(kFixtures / "default.json"));
  // A save goes through state.tmp, so a leftover would mean that it did not finish.
  EXPECT_FALSE(fs::exists(dir.path / "state.tmp"));
  EXPECT_EQ(load_state(store), Persist{});
}

TEST(StateSave, NumbersArrivingOutOfOrder) {
  TempDir dir;
  auto store = open_state_store(dir.path);
  save_state(store, 5, version(5));
  save_state(store, 4, version(4));
  EXPECT_EQ(version_in(slurp(store.path)), 5) << "an older copy never replaces a newer one";
  EXPECT_EQ(tovan::last_written(store), 5u);

  // A second folder with its own store, so the 5 written above has no say over these numbers.
  auto again = open_state_store(dir.path / "again");
  save_state(again, 4, version(1));
  save_state(again, 4, version(2));
  EXPECT_EQ(version_in(slurp(again.path)), 2) << "an equal number is written";
}

TEST(StateSave, FailedSaveKeepsFileAndNumberAndLogsOnce) {
  TempDir dir;
  auto store = open_state_store(dir.path);
  save_state(store, 3, version(3));
  // A directory of that name keeps the temporary file from being created.
  fs::create_directory(dir.path / "state.tmp");  // the temporary cannot be made
  LogCapture log;
  save_state(store, 5, version(5));
  EXPECT_EQ(version_in(slurp(store.path)), 3);
  EXPECT_EQ(tovan::last_written(store), 3u);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("ERROR state: saving state.json failed")) << log.lines()[0];

  fs::remove(dir.path / "state.tmp");
  // 4 is above the written 3 and below the failed 5. Had the failed save moved the last number to
  // 5, this one would be dropped as too old.
  save_state(store, 4, version(4));  // lies between the last written and the failed save
  EXPECT_EQ(version_in(slurp(store.path)), 4);
  EXPECT_EQ(tovan::last_written(store), 4u);
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(StateSave, ConcurrentSavesEndWithTheNewestNumber) {
  TempDir dir;
  auto store = open_state_store(dir.path);
  std::mutex state_lock;  // stands for the engine's state lock
  int changes = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        // The number and the copy are taken under one lock, so a higher number also means a later
        // change. The save runs after the unlock, so the threads may reach it in any order.
        std::unique_lock lock(state_lock);
        const int n = ++changes;
        const auto seq = store.take_seq();
        Persist copy = version(n);
        lock.unlock();
        save_state(store, seq, copy);
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads with 10 changes each make 80. Numbers start at 1 and are taken with the change, so
  // version 80 also carries number 80.
  EXPECT_EQ(version_in(slurp(store.path)), 80);
  EXPECT_EQ(tovan::last_written(store), 80u);
}

// A process killed at any instant while saving leaves state.json as one of
// the versions it wrote, never a mix or a cut.
TEST(StateSave, KilledWhileSavingLeavesAWholeVersion) {
  TempDir dir;
  const auto seed = std::random_device{}();
  // Shown when a check fails, so the same row of delays can be drawn again.
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  {
    auto store = open_state_store(dir.path);
    // Gives the first child a file to start from. Without it, a kill before the first save would
    // leave nothing to read.
    save_state(store, 0, version(0));
  }
  int last_seen = 0;
  for (int kill = 0; kill < 50; ++kill) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto store = open_state_store(dir.path);
      // Has no end but the kill, so the child never returns into the test. Its new store counts
      // from 1 again, while the versions go on after the last one seen.
      for (int n = last_seen + 1;; ++n) save_state(store, store.take_seq(), version(n));
    }
    ::usleep(static_cast<useconds_t>(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that ended by itself would prove nothing about being killed.
    ASSERT_TRUE(WIFSIGNALED(status));
    const int n = version_in(slurp(dir.path / "state.json"));
    // Equal is allowed, since the kill can come before the child's first finished save. A torn
    // file gives -1 and fails here.
    ASSERT_GE(n, last_seen) << "after kill " << kill;
    last_seen = n;
  }
}
