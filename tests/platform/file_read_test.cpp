#include "tovan/platform/file_read.hpp"

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"

namespace fs = std::filesystem;
using tovan::platform::read_whole_file;
using tovan::platform::ReadFailure;
using tovan::testing::spit;
using tovan::testing::TempDir;

TEST(ReadWholeFile, ReadsEveryByteOrSaysWhyNot) {
  TempDir dir;
  // Larger than one read, with bytes a text reader would change.
  std::string big(200'000, 'x');
  big[0] = '\0';
  big[100'000] = '\r';
  big[big.size() - 1] = '\n';
  spit(dir.path / "big", big);
  spit(dir.path / "empty", "");
  fs::create_directory(dir.path / "folder");

  EXPECT_EQ(read_whole_file(dir.path / "big"), big);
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
