/*
 * Pins down what the credential stores promise. The first tests, built only outside Windows, use
 * the file-backed store, on its own and beneath CredentialEntry, which names the target, turns
 * text into UTF-16LE bytes and goes through the store it is given. The typed tests at the end run
 * one list of rules against both the platform's system store and the fake, each set up by its
 * StoreSide, so the two cannot drift apart on these points.
 */
#include "tovan/platform/credential_store.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"
#include "tovan/platform/credential_store_fake.hpp"

namespace fs = std::filesystem;
using tovan::platform::CredentialEntry;
using tovan::platform::CredentialError;
using tovan::platform::FakeCredentialStore;
using tovan::platform::FileCredentialStore;

using tovan::testing::TempDir;
#ifndef _WIN32
using tovan::testing::mode_of;
#endif


#ifndef _WIN32
TEST(FileCredentialStore, StoresOnePrivateFilePerTarget) {
  TempDir dir;
  FileCredentialStore store(dir.path / "creds");
  EXPECT_EQ(store.read("subscriptions.Tovan").error(), CredentialError::NoEntry);

  // The explicit length keeps the zero byte and what follows; from the bare literal the string
  // would end after "a".
  ASSERT_TRUE(store.write("subscriptions.Tovan", std::string("a\0b", 3)));
  ASSERT_TRUE(store.write("other", "x"));
  EXPECT_EQ(store.read("subscriptions.Tovan"), std::string("a\0b", 3));
  EXPECT_EQ(store.read("SUBSCRIPTIONS.tovan"), std::string("a\0b", 3)) << "names ignore case";
  ASSERT_TRUE(store.write("subscriptions.Tovan", "second"));
  EXPECT_EQ(store.read("subscriptions.Tovan"), "second");

  const auto file = store.file_of("subscriptions.Tovan");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(dir.path / "creds"), 0700u);
  EXPECT_FALSE(fs::exists(file.parent_path() / "subscriptions.tovan.tmp"));
}

// Joined by fs::path's operator/, an absolute name would replace the folder and "../escape" would
// land beside it; the store must map each name to a file directly inside.
TEST(FileCredentialStore, TargetNamesNeverLeaveTheFolder) {
  TempDir dir;
  FileCredentialStore store(dir.path / "creds");
  for (const char* target : {"../escape", "..", ".", "a/b", "/etc/x", "x.tmp"}) {
    ASSERT_TRUE(store.write(target, target)) << target;
    EXPECT_EQ(store.file_of(target).parent_path(), dir.path / "creds") << target;
    EXPECT_EQ(store.read(target), target);
  }
  // The one entry is creds itself, so no target made a file next to it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(FileCredentialStore, FailuresByKind) {
  TempDir dir;
  FileCredentialStore store(dir.path / "creds");
  EXPECT_EQ(store.read("").error(), CredentialError::Invalid);
  EXPECT_EQ(store.write("", "x").error(), CredentialError::Invalid);
  EXPECT_EQ(store.write(std::string(32768, 'a'), "x").error(), CredentialError::TooLong);

  std::ofstream(dir.path / "plainfile") << "not a folder";
  // The path names a regular file, which comes to light only when write() needs it to be a folder.
  FileCredentialStore broken(dir.path / "plainfile");
  EXPECT_EQ(broken.write("t", "x").error(), CredentialError::PlatformFailure);
}

TEST(CredentialEntry, StoresTextAsUtf16le) {
  TempDir dir;
  FileCredentialStore store(dir.path);
  CredentialEntry entry(store, "Tovan", "subscriptions");
  EXPECT_EQ(entry.target(), "subscriptions.Tovan");
  EXPECT_EQ(entry.get_password().error(), CredentialError::NoEntry);

  ASSERT_TRUE(entry.set_password("a中😀"));
  // In UTF-16LE "a" is 61 00 and U+4E2D is 2D 4E; U+1F600 does not fit 16 bits, so it becomes the
  // surrogate pair D83D DE00, stored as 3D D8 00 DE. That makes 8 bytes.
  EXPECT_EQ(*store.read("subscriptions.Tovan"),
            std::string("a\0\x2d\x4e\x3d\xd8\x00\xde", 8));
  EXPECT_EQ(entry.get_password(), "a中😀");
}

TEST(CredentialEntry, BlobLimitIs2560Bytes) {
  TempDir dir;
  FileCredentialStore store(dir.path);
  CredentialEntry entry(store, "Tovan", "subscriptions");
  // Each of these letters takes two bytes, so 1280 of them just fill the limit while 1281 would
  // need 2562.
  ASSERT_TRUE(entry.set_password(std::string(1280, 'a')));
  EXPECT_EQ(entry.set_password(std::string(1281, 'b')).error(), CredentialError::TooLong);
  EXPECT_EQ(entry.get_password(), std::string(1280, 'a')) << "a refused text writes nothing";
}

TEST(CredentialEntry, BlobsThatAreNotUtf16AreBadEncoding) {
  TempDir dir;
  FileCredentialStore store(dir.path);
  CredentialEntry entry(store, "Tovan", "subscriptions");
  const struct {
    const char* what;
    std::string blob;
  } cases[] = {
      {"odd length", std::string("{\0}", 3)},
      {"lone high surrogate", std::string("\x3d\xd8", 2)},
      {"high surrogate before a letter", std::string("\x3d\xd8" "a\0", 4)},
      {"lone low surrogate", std::string("\x00\xde", 2)},
  };
  for (const auto& c : cases) {
    // Written through the store directly, to get past the encoding that set_password does.
    ASSERT_TRUE(store.write(entry.target(), c.blob));
    EXPECT_EQ(entry.get_password().error(), CredentialError::BadEncoding) << c.what;
  }
  // The byte FF occurs nowhere in UTF-8, and ED A0 80 would spell out the surrogate D800.
  EXPECT_EQ(entry.set_password("\xff").error(), CredentialError::BadEncoding);
  EXPECT_EQ(entry.set_password("\xed\xa0\x80").error(), CredentialError::BadEncoding)
      << "an encoded surrogate is not text";
}

#endif

// The store and the fake keep the same rules.
template <class S>
struct StoreSide;
#ifdef _WIN32
// Each test names its credentials apart from any other's.
using SystemStore = tovan::platform::WinCredentialStore;
template <>
struct StoreSide<SystemStore> {
  SystemStore store{"TovanTest" + std::to_string(std::random_device{}()) + "."};
};
#else
using SystemStore = FileCredentialStore;
template <>
struct StoreSide<FileCredentialStore> {
  // Must come before store, whose initializer reads dir.path: members are built in order of
  // declaration.
  TempDir dir;
  FileCredentialStore store{dir.path / "creds"};
};
#endif
template <>
struct StoreSide<FakeCredentialStore> {
  FakeCredentialStore store;
};

template <class S>
class CredentialStores : public ::testing::Test {
 protected:
  StoreSide<S> side;
};
using Stores = ::testing::Types<SystemStore, FakeCredentialStore>;
TYPED_TEST_SUITE(CredentialStores, Stores);

TYPED_TEST(CredentialStores, ReadWriteAndRefusals) {
  auto& store = this->side.store;
  EXPECT_EQ(store.read("subscriptions.Tovan").error(), CredentialError::NoEntry);
  ASSERT_TRUE(store.write("subscriptions.Tovan", std::string("a\0b", 3)));
  EXPECT_EQ(store.read("SUBSCRIPTIONS.tovan"), std::string("a\0b", 3)) << "names ignore case";
  ASSERT_TRUE(store.write("subscriptions.tovan", "second"));
  EXPECT_EQ(store.read("subscriptions.Tovan"), "second");
  // An empty secret is still an entry: it reads back as "", not as NoEntry.
  ASSERT_TRUE(store.write("empty", ""));
  EXPECT_EQ(store.read("empty"), "");
  EXPECT_EQ(store.read("").error(), CredentialError::Invalid);
  EXPECT_EQ(store.write("", "x").error(), CredentialError::Invalid);
  // One character over the limit. Both stores are held to the file store's constant, and a read
  // refuses the name just as a write does.
  const std::string longest(FileCredentialStore::kMaxTargetChars + 1, 'a');
  EXPECT_EQ(store.write(longest, "x").error(), CredentialError::TooLong);
  EXPECT_EQ(store.read(longest).error(), CredentialError::TooLong);
}
