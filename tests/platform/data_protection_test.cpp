/*
 * Checks the sealing of private text: protect() must give a blob that unprotect() opens again, and
 * a blob that is damaged or sealed under another key must give nothing rather than wrong text. The
 * key-file version, whose own tests are built only outside Windows, creates its key on the first
 * protect(), and later instances and other processes must use that same key. The typed tests at
 * the end hold the platform's system version and the fake to the same round trip and refusals.
 */
#include "tovan/platform/data_protection.hpp"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"
#include "tovan/platform/data_protection_fake.hpp"

namespace fs = std::filesystem;
using tovan::platform::FakeDataProtection;
using tovan::platform::KeyFileProtection;

using tovan::testing::slurp;
using tovan::testing::TempDir;
#ifndef _WIN32
using tovan::testing::mode_of;
#endif


#ifndef _WIN32
TEST(KeyFileProtection, RoundTripMakesPrivateKeyOnFirstUse) {
  TempDir dir;
  const auto key = dir.path / "secrets" / "nested" / "dp.key";
  KeyFileProtection dp(key);
  const std::string plain = "{\"fetched\":{}} 中文\0tail";
  auto blob = dp.protect(plain);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->find("fetched"), std::string::npos);
  EXPECT_EQ(dp.unprotect(*blob), plain);

  EXPECT_EQ(fs::file_size(key), 32u);
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(key.parent_path()), 0700u);

  // A fresh instance (a later run) reads the same key; nonces differ per seal.
  KeyFileProtection later(key);
  EXPECT_EQ(later.unprotect(*blob), plain);
  EXPECT_NE(later.protect(plain), blob);
  // An empty text is still sealed, and opens to "" rather than to nothing.
  EXPECT_EQ(later.unprotect(*later.protect("")), "");
}

TEST(KeyFileProtection, DamagedOrForeignBlobsOpenToNothing) {
  TempDir dir;
  KeyFileProtection dp(dir.path / "a.key");
  const std::string blob = *dp.protect("the cache text");
  // Flips one bit and keeps the length, so only a check of the content can refuse the result.
  auto flipped = [&](size_t at) {
    std::string b = blob;
    b[at] = static_cast<char>(b[at] ^ 0x01);
    return b;
  };
  const struct {
    const char* what;
    std::string blob;
  } cases[] = {
      {"empty", ""},
      {"shorter than its framing", blob.substr(0, 28)},
      {"cut by one byte", blob.substr(0, blob.size() - 1)},
      {"one byte added", blob + "x"},
      {"another version", flipped(0)},
      {"nonce altered", flipped(5)},
      {"text altered", flipped(14)},
      {"tag altered", flipped(blob.size() - 1)},
  };
  for (const auto& c : cases) EXPECT_FALSE(dp.unprotect(c.blob)) << c.what;

  KeyFileProtection other(dir.path / "b.key");
  // Sealing first makes b.key exist; without a key, the refusal below would prove nothing about a
  // wrong one.
  ASSERT_TRUE(other.protect("make b's key"));
  EXPECT_FALSE(other.unprotect(blob)) << "sealed under another key";
}

TEST(KeyFileProtection, OpeningNeverMakesAKey) {
  TempDir dir;
  KeyFileProtection dp(dir.path / "dp.key");
  EXPECT_FALSE(dp.unprotect(std::string(64, 'x')));
  EXPECT_FALSE(fs::exists(dir.path / "dp.key"));
}

TEST(KeyFileProtection, KeyOfWrongSizeIsReplaced) {
  TempDir dir;
  const auto key = dir.path / "dp.key";
  // These five bytes are no usable key, so sealing puts a 32-byte one in their place.
  std::ofstream(key) << "short";
  KeyFileProtection dp(key);
  auto blob = dp.protect("x");
  ASSERT_TRUE(blob);
  EXPECT_EQ(fs::file_size(key), 32u);
  EXPECT_EQ(dp.unprotect(*blob), "x");
}

TEST(KeyFileProtection, ProcessesMakingTheKeyAtOnceAgreeOnOne) {
  TempDir dir;
  const auto key = dir.path / "dp.key";
  // The pipe is a starting gate: a read on it ends only when every copy of the write end is
  // closed, so each child closes its own and the parent closes the last one after all the forks.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  constexpr int kChildren = 8;
  std::vector<pid_t> kids;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it neither returns into the test runner nor runs the
    // destructor of dir, which the parent still uses.
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      (void)::read(gate[0], &c, 1);  // all start together when the gate closes
      KeyFileProtection dp(key);
      auto blob = dp.protect("child " + std::to_string(i));
      bool ok = blob && std::ofstream(dir.path / ("blob" + std::to_string(i)), std::ios::binary)
                            .write(blob->data(), static_cast<std::streamsize>(blob->size()))
                            .good();
      ::_exit(ok ? 0 : 1);
    }
    kids.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The file holds one key: had two children sealed under different ones, some of the blobs would
  // not open here.
  KeyFileProtection dp(key);
  for (int i = 0; i < kChildren; ++i) {
    EXPECT_EQ(dp.unprotect(slurp(dir.path / ("blob" + std::to_string(i)))),
              "child " + std::to_string(i));
  }
}

#endif

// The sealing and the fake keep the same rules.
template <class P>
struct SealSide;
#ifdef _WIN32
using SystemProtection = tovan::platform::WinDataProtection;
template <>
struct SealSide<SystemProtection> {
  SystemProtection dp;
};
#else
using SystemProtection = KeyFileProtection;
template <>
struct SealSide<KeyFileProtection> {
  // Declared first because dp takes its path from it.
  TempDir dir;
  KeyFileProtection dp{dir.path / "secrets" / "dp.key"};
};
#endif
template <>
struct SealSide<FakeDataProtection> {
  FakeDataProtection dp;
};

template <class P>
class DataProtections : public ::testing::Test {
 protected:
  SealSide<P> side;
};
using Protections = ::testing::Types<SystemProtection, FakeDataProtection>;
TYPED_TEST_SUITE(DataProtections, Protections);

TYPED_TEST(DataProtections, RoundTripAndBrokenBlobs) {
  auto& dp = this->side.dp;
  // The length is spelled out to take in the zero byte: 14 bytes of braces and name, 1 space, 6
  // for the two Chinese characters in UTF-8, 1 zero and 4 for "tail" make 26.
  for (std::string plain : {std::string(), std::string("{\"fetched\":{}} 中文\0tail", 26)}) {
    auto blob = dp.protect(plain);
    ASSERT_TRUE(blob);
    EXPECT_EQ(dp.unprotect(*blob), plain);
    EXPECT_EQ(dp.unprotect(blob->substr(0, blob->size() - 1)), std::nullopt) << "cut";
    EXPECT_EQ(dp.unprotect(*blob + "x"), std::nullopt) << "lengthened";
  }
  EXPECT_EQ(dp.unprotect(""), std::nullopt);
  EXPECT_EQ(dp.unprotect("not a sealed blob"), std::nullopt);
}
