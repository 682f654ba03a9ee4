#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "tovan/app/store/saved.hpp"
#include "tovan/core/utf8.hpp"
#include "tovan/platform/credential_store_fake.hpp"

using tovan::load_saved_list;
using tovan::Saved;
using tovan::save_saved_list;
using tovan::platform::CredentialError;
using tovan::platform::FakeCredentialStore;
using tovan::testing::LogCapture;

namespace {

constexpr std::string_view kTarget = "subscriptions.Tovan";
const std::string kA = "0123456789abcdef";
const std::string kB = "fedcba9876543210";

std::string utf16(std::string_view text) { return tovan::utf8::to_utf16le(text); }

// A store whose entry holds `text`, after a clean load so the guard is clear.
struct Entry {
  FakeCredentialStore store;
  explicit Entry(std::optional<std::string> text) {
    (void)load_saved_list(store);  // no entry: clears the guard
    if (text) store.blobs[std::string(kTarget)] = utf16(*text);
  }
};

}  // namespace

TEST(SavedList, LoadOutcomes) {
  const struct {
    const char* what;
    std::optional<std::string> entry;  // nothing: no entry at all
    tl::expected<Saved, std::string> result;
    std::vector<std::string> log;
  } cases[] = {
      {"no entry", std::nullopt, Saved{}, {}},
      {"a list", R"({"ids":["0123456789abcdef"],"active":0})", Saved{{kA}, 0}, {}},
      {"capitals read in normal form", R"({"ids":["0123456789ABCDEF"],"active":null})",
       Saved{{kA}, std::nullopt}, {}},
      {"position past the end and a repeat are kept as read",
       R"({"ids":["0123456789abcdef","0123456789abcdef"],"active":5})", Saved{{kA, kA}, 5}, {}},
      {"positional form", R"([["fedcba9876543210"],null])", Saved{{kB}, std::nullopt}, {}},
      {"one damaged id salvaged, first made active",
       R"({"ids":["0123456789abcdef","not an id"],"active":1})", Saved{{kA}, 0},
       {"ERROR saved: stored list damaged; salvaged 1 id(s)"}},
      {"salvage drops the repeat and the bad position",
       R"({"ids":["0123456789abcdef","0123456789abcdef","fedcba9876543210",5],"active":9})",
       Saved{{kA, kB}, 0}, {"ERROR saved: stored list damaged; salvaged 2 id(s)"}},
      {"salvage follows the active ID to its new place",
       R"({"ids":[1,"0123456789abcdef","fedcba9876543210"],"active":2})", Saved{{kA, kB}, 1},
       {"ERROR saved: stored list damaged; salvaged 2 id(s)"}},
      {"an array", "[]", Saved{}, {"ERROR saved: stored list damaged; salvaged 0 id(s)"}},
      {"an object without ids", R"({"active":0})", Saved{},
       {"ERROR saved: stored list damaged; salvaged 0 id(s)"}},
      {"not JSON", "ids=0123456789abcdef", tl::unexpected(std::string("keychain entry is not JSON")),
       {}},
      {"a list behind a byte-order mark is not JSON",
       "\xEF\xBB\xBF" R"({"ids":["0123456789abcdef"],"active":0})",
       tl::unexpected(std::string("keychain entry is not JSON")), {}},
  };
  for (const auto& c : cases) {
    Entry e(c.entry);
    LogCapture log;
    EXPECT_EQ(load_saved_list(e.store), c.result) << c.what;
    EXPECT_EQ(log.lines(), c.log) << c.what;
  }
}

TEST(SavedList, ReadFailuresByKind) {
  const struct {
    CredentialError kind;
    const char* text;
  } cases[] = {
      {CredentialError::PlatformFailure, "keychain read failed: platform failure"},
      {CredentialError::NoStorageAccess, "keychain read failed: no storage access"},
      {CredentialError::TooLong, "keychain read failed: too long"},
      {CredentialError::Invalid, "keychain read failed: invalid"},
      {CredentialError::Ambiguous, "keychain read failed: ambiguous"},
  };
  for (const auto& c : cases) {
    Entry e(R"({"ids":[],"active":null})");
    e.store.read_error = c.kind;
    LogCapture log;
    EXPECT_EQ(load_saved_list(e.store), tl::unexpected(std::string(c.text)));
    EXPECT_TRUE(log.lines().empty()) << "the caller logs a failed load";
    EXPECT_EQ(save_saved_list(e.store, Saved{{kA}, 0}),
              tl::unexpected(std::string("stored list unreadable; not overwriting it")));
    EXPECT_EQ(e.store.writes, 0);
  }
}

TEST(SavedList, OddLengthUtf16IsBadEncodingAndBlocksSaves) {
  Entry e(std::nullopt);
  e.store.blobs[std::string(kTarget)] = utf16("{}") + "x";
  EXPECT_EQ(load_saved_list(e.store),
            tl::unexpected(std::string("keychain read failed: bad encoding")));
  EXPECT_FALSE(save_saved_list(e.store, Saved{}));
  EXPECT_EQ(e.store.blobs[std::string(kTarget)], utf16("{}") + "x") << "the entry is untouched";
}

TEST(SavedList, TextThatIsNotJsonBlocksSavesUntilALoadReadsIt) {
  Entry e("not json");
  ASSERT_FALSE(load_saved_list(e.store));
  const auto refused = tl::unexpected(std::string("stored list unreadable; not overwriting it"));
  EXPECT_EQ(save_saved_list(e.store, Saved{{kA}, 0}), refused);
  EXPECT_EQ(std::string_view("stored list unreadable; not overwriting it").size(), 42u);
  EXPECT_EQ(save_saved_list(e.store, Saved{}), refused);
  EXPECT_EQ(e.store.writes, 0);

  e.store.blobs[std::string(kTarget)] = utf16(R"({"ids":[],"active":null})");
  ASSERT_TRUE(load_saved_list(e.store));
  EXPECT_TRUE(save_saved_list(e.store, Saved{{kA}, 0}));
}

TEST(SavedList, SaveWritesCompactUtf16AndReadsBack) {
  Entry e(std::nullopt);
  ASSERT_TRUE(save_saved_list(e.store, Saved{{kA, kB}, 1}));
  EXPECT_EQ(e.store.blobs[std::string(kTarget)],
            utf16(R"({"ids":["0123456789abcdef","fedcba9876543210"],"active":1})"));
  ASSERT_TRUE(save_saved_list(e.store, Saved{{kA}, std::nullopt}));
  EXPECT_EQ(load_saved_list(e.store), (Saved{{kA}, std::nullopt}));

  e.store.write_error = CredentialError::NoStorageAccess;
  auto failed = save_saved_list(e.store, Saved{});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("no storage access"), std::string::npos) << failed.error();
  EXPECT_EQ(load_saved_list(e.store), (Saved{{kA}, std::nullopt})) << "the entry keeps its text";
}

TEST(SavedList, TenIdsFitTheCredentialLimit) {
  Entry e(std::nullopt);
  Saved ten;
  for (int i = 0; i < 10; ++i) ten.ids.push_back(std::string(15, 'a') + "0123456789"[i]);
  ten.active = 9;
  ASSERT_TRUE(save_saved_list(e.store, ten));
  EXPECT_LT(e.store.blobs[std::string(kTarget)].size(), 2560u);
  EXPECT_EQ(load_saved_list(e.store), ten);
}
