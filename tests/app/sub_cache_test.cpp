/*
 * Checks the sealed cache files of subscriptions, one file for each key. A save turns the cache
 * into compact JSON, seals it with the data protection object and writes it; a load goes the other
 * way and gives no value when a step fails. The tests cover the round trip, the exact text, older
 * or damaged texts, altered bytes and failing saves. Some seal hand-written text themselves to
 * reach the reader without the writer.
 */
#include "tovan/app/store/sub_cache.hpp"

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"
#include "log_capture.hpp"
#include "tovan/core/json.hpp"
#include "tovan/platform/data_protection_fake.hpp"

using tovan::Fetched;
using tovan::load_sub_cache;
using tovan::remove_sub_cache;
using tovan::save_sub_cache;
using tovan::sub_cache_path;
using tovan::SubCache;
using tovan::UserInfo;
using tovan::platform::FakeDataProtection;
using tovan::platform::KeyFileProtection;
using tovan::testing::slurp;
using tovan::testing::spit;
using tovan::testing::TempDir;

namespace {

// 64 characters, the length of a SHA-256 in hex, which is what load_stored's tests use as keys.
const std::string kKey(64, 'a');
const std::string kOtherKey(64, 'b');

// One node of each of two protocols, with nested transport and security parts in the first and
// empty optional fields in the second.
SubCache full_cache() {
  tovan::Node vless{"t-0123456789", "edge.example.net", 443,
                    tovan::Vless{"uuid-1", "xtls-rprx-vision", tovan::transport::Ws{"/ws", "cdn.example"},
                                 tovan::security::Tls{"sni.example", "chrome", {"h2"}, false}}};
  tovan::Node hy2{"t-abcdef0123", "10.0.0.1", 5000,
                  tovan::Hysteria2{"pw", "5000-6000", std::nullopt, true, std::nullopt, std::nullopt}};
  return SubCache{Fetched{{vless, hy2}, UserInfo{1, 2, 3, 1900000000, 8}, 1700000000, 24},
                  1700000100};
}

// The other extreme: no nodes, no info, no update hours, a negative server time and a zero fetch
// time.
SubCache bare_cache() { return SubCache{Fetched{{}, std::nullopt, -5, std::nullopt}, 0}; }

// The cache's plain text, sealed the way save_sub_cache seals it.
void store_plain(KeyFileProtection& dp, const std::filesystem::path& folder, std::string_view text) {
  // Bypasses the JSON writer, so a test can seal text that the writer would not produce. The
  // result is used unchecked, so sealing has to succeed here.
  spit(sub_cache_path(folder, kKey), *dp.protect(text));
}

}  // namespace

TEST(SubCache, RoundTripUnderTheUsersKey) {
  TempDir dir;
  KeyFileProtection dp(dir.path / "secrets" / "dp.key");
  for (const SubCache& cache : {full_cache(), bare_cache()}) {
    // The second round saves over the first under the same key, so it also shows that a cache is
    // replaced.
    save_sub_cache(dp, dir.path, kKey, cache);
    EXPECT_EQ(load_sub_cache(dp, dir.path, kKey), cache);
  }
  const auto file = slurp(dir.path / ("sub-" + kKey + ".bin"));
  // "fetched" is a key of the plain JSON, so finding it would mean the text was stored readable.
  EXPECT_EQ(file.find("fetched"), std::string::npos) << "the file is sealed";
  EXPECT_EQ(tovan::testing::mode_of(dir.path / ("sub-" + kKey + ".bin")), 0600u);
  EXPECT_FALSE(load_sub_cache(dp, dir.path, kOtherKey)) << "another ID's cache is another file";
}

TEST(SubCache, CompactFormWithEveryKey) {
  // Absent values are written as null instead of being left out, and the order of the keys is part
  // of the check.
  EXPECT_EQ(tovan::json::to_compact(bare_cache()),
            R"({"fetched":{"nodes":[],"info":null,"server_now":-5,"update_hours":null},"fetched_unix":0})");
  EXPECT_EQ(tovan::write_user_info(UserInfo{1, 2, 3, -4, 9}),
            R"({"upload":1,"download":2,"total":3,"expire":-4,"unknown":9})");
}

TEST(SubCache, StoredTextsThatLoadOrGiveNothing) {
  // Closes the fetched object and then the record, so a case adds just its nodes and info in
  // front.
  const std::string fetched_tail = R"(,"server_now":7,"update_hours":null},"fetched_unix":8})";
  // A missing unknown loads as 0.
  SubCache no_unknown{Fetched{{}, UserInfo{1, 2, 3, 4, 0}, 7, std::nullopt}, 8};
  SubCache absent{Fetched{{}, std::nullopt, 7, std::nullopt}, 8};
  // With named keys, info and update_hours may be left out. As a list, fetched needs all four
  // elements, although info gets by with four of its five. An unknown of 256 is refused, not cut
  // to 0. Blanks may follow the text, but nothing else.
  const struct {
    const char* what;
    std::string text;
    std::optional<SubCache> expected;
  } cases[] = {
      {"info without unknown",
       R"({"fetched":{"nodes":[],"info":{"upload":1,"download":2,"total":3,"expire":4})" + fetched_tail,
       no_unknown},
      {"info positional with four elements",
       R"({"fetched":{"nodes":[],"info":[1,2,3,4])" + fetched_tail, no_unknown},
      {"unknown 256",
       R"({"fetched":{"nodes":[],"info":{"upload":1,"download":2,"total":3,"expire":4,"unknown":256})" +
           fetched_tail,
       std::nullopt},
      {"info and update_hours left out", R"({"fetched":{"nodes":[],"server_now":7},"fetched_unix":8})",
       absent},
      {"whole record positional", R"([[[],null,7,null],8])", absent},
      {"fetched positional missing update_hours", R"([[[],null,7],8])", std::nullopt},
      {"whitespace after the text", R"({"fetched":{"nodes":[],"server_now":7},"fetched_unix":8} )" "\n",
       absent},
      {"junk after the text", R"({"fetched":{"nodes":[],"server_now":7},"fetched_unix":8}x)",
       std::nullopt},
      {"second document after the text",
       R"({"fetched":{"nodes":[],"server_now":7},"fetched_unix":8}{})", std::nullopt},
      {"missing fetched_unix", R"({"fetched":{"nodes":[],"server_now":7}})", std::nullopt},
      {"a node that does not read", R"({"fetched":{"nodes":[{"name":1}],"server_now":7},"fetched_unix":8})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // A new folder and key for each case, so no earlier file can be loaded by mistake.
    TempDir dir;
    KeyFileProtection dp(dir.path / "dp.key");
    store_plain(dp, dir.path, c.text);
    EXPECT_EQ(load_sub_cache(dp, dir.path, kKey), c.expected) << c.what;
  }
}

TEST(SubCache, TamperedOrForeignFilesGiveNothing) {
  TempDir dir;
  KeyFileProtection dp(dir.path / "mine.key");
  save_sub_cache(dp, dir.path, kKey, full_cache());
  const auto file = sub_cache_path(dir.path, kKey);
  const std::string sealed = slurp(file);

  KeyFileProtection other_user(dir.path / "theirs.key");
  // Makes the second key exist. Otherwise the load could fail for want of a key and not because
  // the key is the wrong one.
  ASSERT_TRUE(other_user.protect("make a key"));
  EXPECT_FALSE(load_sub_cache(other_user, dir.path, kKey)) << "another user's key";

  // First, middle and last byte, so an unchecked header, body or ending would show.
  for (size_t at : {size_t{0}, sealed.size() / 2, sealed.size() - 1}) {
    std::string t = sealed;
    // Flipping one bit makes sure that the byte differs, whatever it was.
    t[at] = static_cast<char>(t[at] ^ 0x40);
    spit(file, t);
    EXPECT_FALSE(load_sub_cache(dp, dir.path, kKey)) << "byte " << at << " altered";
  }
  spit(file, sealed.substr(0, 20));
  EXPECT_FALSE(load_sub_cache(dp, dir.path, kKey)) << "cut short";
  // The original bytes load again, so the failures above came from the changes and not from the
  // key or the path.
  spit(file, sealed);
  EXPECT_EQ(load_sub_cache(dp, dir.path, kKey), full_cache());
}

TEST(SubCache, FailuresKeepTheEarlierCache) {
  TempDir dir;
  FakeDataProtection dp;
  save_sub_cache(dp, dir.path, kKey, full_cache());
  ASSERT_EQ(load_sub_cache(dp, dir.path, kKey), full_cache());

  tovan::testing::LogCapture log;
  dp.fail_protect = true;
  save_sub_cache(dp, dir.path, kKey, bare_cache());
  // Reset before the load, so that the check sees the file as the failed save left it.
  dp.fail_protect = false;
  EXPECT_EQ(load_sub_cache(dp, dir.path, kKey), full_cache()) << "sealing failed";

  // Blocks the temporary file's name, so sealing works this time and writing fails.
  std::filesystem::create_directory(dir.path / ("sub-" + kKey + ".tmp"));
  save_sub_cache(dp, dir.path, kKey, bare_cache());
  EXPECT_EQ(load_sub_cache(dp, dir.path, kKey), full_cache()) << "writing failed";
  // One line per failed save, and none names the key.
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0], "ERROR cache: sealing the subscription cache failed");
  EXPECT_TRUE(log.lines()[1].starts_with("ERROR cache: saving the subscription cache failed: "))
      << log.lines()[1];

  // The file is still good here, so the empty result comes from the opening step alone.
  dp.fail_unprotect = true;
  EXPECT_FALSE(load_sub_cache(dp, dir.path, kKey)) << "opening failed";
}

TEST(SubCache, RemoveDeletesOnlyThatKeysFile) {
  TempDir dir;
  FakeDataProtection dp;
  remove_sub_cache(dir.path, kKey);  // nothing there: no effect, no report
  save_sub_cache(dp, dir.path, kKey, full_cache());
  save_sub_cache(dp, dir.path, kOtherKey, bare_cache());
  remove_sub_cache(dir.path, kKey);
  EXPECT_FALSE(load_sub_cache(dp, dir.path, kKey));
  EXPECT_EQ(load_sub_cache(dp, dir.path, kOtherKey), bare_cache());
}
