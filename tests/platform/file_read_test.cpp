/*
 * Runs the whole-file reader and the file identity against real files in a temporary folder. The
 * reader must return the exact bytes or one of two failure kinds. The identity must stay equal
 * when an unchanged file is opened again and differ after a replacement, a change of length or a
 * change of write time.
 */
#include "tovan/platform/file_read.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "../support/temp_dir.hpp"
#include "tovan/platform/file_handle.hpp"
#include "tovan/platform/file_time.hpp"

namespace fs = std::filesystem;
using tovan::platform::read_whole_file;
using tovan::platform::ReadFailure;
using tovan::testing::spit;
using tovan::testing::TempDir;

TEST(ReadWholeFile, ReadsEveryByteOrSaysWhyNot) {
  TempDir dir;
  // Larger than one read, with bytes a text reader would change.
  std::string big(200'000, 'x');
  // A zero byte would end a C string early, and the two line-end characters are what a text-mode
  // read may translate.
  big[0] = '\0';
  big[100'000] = '\r';
  big[big.size() - 1] = '\n';
  spit(dir.path / "big", big);
  spit(dir.path / "empty", "");
  fs::create_directory(dir.path / "folder");

  EXPECT_EQ(read_whole_file(dir.path / "big"), big);
  // An empty file is a success with an empty string, not a failure.
  EXPECT_EQ(read_whole_file(dir.path / "empty"), "");
  struct Case {
    fs::path path;
    ReadFailure failure;
  } cases[] = {
      {dir.path / "gone", ReadFailure::Missing},
      {dir.path / "big" / "inside", ReadFailure::Missing},  // a file where a folder should be
      {dir.path / "folder", ReadFailure::Unreadable},
  };
  for (const auto& c : cases) {
    auto r = read_whole_file(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.failure) << c.path;
  }
}

// What must tell two versions of a file apart, and what must not.
TEST(FileIdentity, EveryOtherVersionDiffers) {
  using tovan::platform::file_identity;
  using tovan::platform::FileIdentity;
  using tovan::platform::open_for_reading;
  TempDir dir;
  const fs::path f = dir.path / "core";
  auto identity = [&](const fs::path& p) {
    auto file = open_for_reading(p);
    EXPECT_TRUE(file) << p;
    // A failed open is passed on as the identity's error, so both expectations report it and the
    // lambda still returns a value.
    auto id = file ? file_identity(*file) : tl::unexpected(file.error());
    EXPECT_TRUE(id) << p;
    return id.value_or(FileIdentity{});
  };
  spit(f, "version one");
  const FileIdentity first = identity(f);
  EXPECT_EQ(identity(f), first);  // opened again

  struct Case {
    const char* what;
    // The changes run in order on the same file. The append, for example, takes it from 11 bytes
    // to 12.
    std::function<void()> change;
  } cases[] = {
      {"the same bytes in another file", [&] { spit(dir.path / "twin", "version one"); fs::rename(dir.path / "twin", f); }},
      {"a longer version", [&] { std::ofstream(f, std::ios::app) << "!"; }},
      {"the write time set back", [&] { (void)tovan::platform::set_modified_time(f, {1, 0}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken afresh, so each change is compared with the state the one before it left.
    const FileIdentity before = identity(f);
    c.change();
    EXPECT_NE(identity(f), before);
  }
}
