/*
 * Checks load_stored, which reads the state, the history, the saved list and the subscription
 * caches in one call. The tests fill a temporary folder and a fake credential store, load once and
 * compare the parts of the result and the log lines. They cover a fresh folder, a folder where
 * several stores are damaged at once, and a saved list that cannot be read.
 */
#include "tovan/app/store/stored.hpp"

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"
#include "log_capture.hpp"
#include "tovan/app/store/history_file.hpp"
#include "tovan/core/subid.hpp"
#include "tovan/platform/credential_store_fake.hpp"

namespace fs = std::filesystem;
using tovan::History;
using tovan::load_stored;
using tovan::Persist;
using tovan::Saved;
using tovan::Stat;
using tovan::SubCache;
using tovan::platform::CredentialEntry;
using tovan::platform::FakeCredentialStore;
using tovan::platform::KeyFileProtection;
using tovan::testing::LogCapture;
using tovan::testing::spit;
using tovan::testing::TempDir;

namespace {

// A fixed present, passed to the load, so that entry ages do not depend on the day the test runs.
constexpr std::int64_t kNow = 1'800'000'000;
const std::string kIdA = "0123456789abcdef";
const std::string kIdB = "fedcba9876543210";

// Holds one node so that the damaged-folder test can see the load leave nodes out. t serves as
// both server time and fetch time.
SubCache cache_at(std::int64_t t) {
  tovan::Node node{"t-0123456789", "1.2.3.4", 443, tovan::Hysteria2{"pw", {}, {}, false, {}, {}}};
  return SubCache{tovan::Fetched{{node}, tovan::UserInfo{1, 2, 3, 4, 0}, t, 12}, t};
}

}  // namespace

TEST(LoadStored, FreshFolderGivesDefaultsSilently) {
  TempDir dir;
  KeyFileProtection dp(dir.path / "secrets" / "dp.key");
  FakeCredentialStore credentials;
  LogCapture log;
  auto s = load_stored(dir.path / "Tovan", dp, credentials, kNow);
  EXPECT_TRUE(fs::is_directory(dir.path / "Tovan"));
  EXPECT_EQ(s.persist, Persist{});
  EXPECT_EQ(s.history, History{});
  EXPECT_EQ(s.saved, Saved{});
  EXPECT_FALSE(s.saved_unreadable);
  EXPECT_TRUE(s.caches.empty());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(fs::exists(dir.path / "Tovan" / "state.json")) << "nothing is written by loading";
  EXPECT_FALSE(fs::exists(dir.path / "secrets" / "dp.key")) << "no key is made by loading";
}

TEST(LoadStored, DamagedFolderLoadsWhatStillReadsWithOneLinePerStore) {
  TempDir dir;
  const auto data = dir.path / "Tovan";
  fs::create_directories(data);
  KeyFileProtection dp(dir.path / "secrets" / "dp.key");
  FakeCredentialStore credentials;

  spit(data / "state.json", R"({"accepted_rules_version":1,"block_ads":"on"})");
  History history;
  // One entry is an hour old and the other four days, so the age limit for pruning must lie
  // between them.
  history.entries["net|fresh"] = {Stat{1, 0, 50, kNow - 3600}, Stat{}};
  history.entries["net|stale"] = {Stat{}, Stat{1, 0, 50, kNow - 4 * 86400}};
  tovan::save_history(data, history);
  // One ID of the stored list is damaged: salvaged, with one line.
  ASSERT_TRUE(CredentialEntry(credentials, "Tovan", "subscriptions")
                  .set_password(R"({"ids":["0123456789abcdef","fedcba9876543210","zz"],"active":1})"));
  // Cache files are named by the SHA-256 hex of the ID, while the loaded map is keyed by the ID
  // itself.
  tovan::save_sub_cache(dp, data, tovan::sha256_hex(kIdA), cache_at(kNow - 60));
  tovan::save_sub_cache(dp, data, tovan::sha256_hex(kIdB), cache_at(kNow - 30));
  spit(tovan::sub_cache_path(data, tovan::sha256_hex(kIdB)), "tampered");

  // Starts after the setup, so it holds lines from the load alone.
  LogCapture log;
  auto s = load_stored(data, dp, credentials, kNow);

  Persist expected;
  expected.accepted_rules_version = 1;
  EXPECT_EQ(s.persist, expected);
  EXPECT_EQ(s.history.entries.size(), 1u);
  EXPECT_TRUE(s.history.entries.contains("net|fresh")) << "pruned at load";
  // The damaged "zz" stood last, so dropping it leaves active 1 pointing at kIdB.
  EXPECT_EQ(s.saved, (Saved{{kIdA, kIdB}, 1}));
  // The overwritten cache of kIdB is left out, and it adds no line to the two checked below.
  ASSERT_EQ(s.caches.size(), 1u);
  SubCache kept = cache_at(kNow - 60);
  // The loaded cache keeps its info and times but comes without nodes.
  kept.fetched.nodes.clear();
  EXPECT_EQ(s.caches.at(kIdA), kept);

  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_TRUE(log.lines()[0].starts_with("ERROR state: state.json damaged; dropped field(s): block_ads"))
      << log.lines()[0];
  EXPECT_EQ(log.lines()[1], "ERROR saved: stored list damaged; salvaged 2 id(s)");
}

TEST(LoadStored, UnreadableSavedListStartsEmptyAndSaysSo) {
  TempDir dir;
  KeyFileProtection dp(dir.path / "dp.key");
  FakeCredentialStore credentials;
  // The length 2 is given because the string would otherwise end at the zero byte. With the "x" it
  // is three bytes, which do not divide into two-byte units.
  credentials.blobs["subscriptions.Tovan"] = std::string("{\0", 2) + "x";  // odd length
  LogCapture log;
  auto s = load_stored(dir.path / "Tovan", dp, credentials, kNow);
  EXPECT_TRUE(s.saved_unreadable);
  EXPECT_EQ(s.saved, Saved{});
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR saved: keychain read failed: bad encoding"});
  EXPECT_FALSE(tovan::save_saved_list(credentials, Saved{{kIdA}, 0}));
}
