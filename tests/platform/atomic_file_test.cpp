#include "tovan/platform/atomic_file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"

namespace fs = std::filesystem;
using tovan::platform::atomic_temp_path;
using tovan::platform::atomic_write;

using tovan::testing::slurp;
using tovan::testing::TempDir;

TEST(AtomicWrite, ReplacesWholeFileAndLeavesNoTemporary) {
  TempDir dir;
  auto target = dir.path / "state.json";
  ASSERT_TRUE(atomic_write(target, "first, longer text"));
  ASSERT_TRUE(atomic_write(target, "second"));
  EXPECT_EQ(slurp(target), "second");
  EXPECT_EQ(atomic_temp_path(target), dir.path / "state.tmp");
  EXPECT_FALSE(fs::exists(atomic_temp_path(target)));
}

TEST(AtomicWrite, NewFileGetsRequestedMode) {
  TempDir dir;
  auto target = dir.path / "secret.key";
  ASSERT_TRUE(atomic_write(target, "k", 0600));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicWrite, FailureKeepsPreviousFile) {
  TempDir dir;
  auto target = dir.path / "keep.json";
  ASSERT_TRUE(atomic_write(target, "old"));
  // A folder in the temporary file's place makes the write fail before the rename.
  fs::create_directory(atomic_temp_path(target));
  auto r = atomic_write(target, "new");
  EXPECT_FALSE(r);
  EXPECT_EQ(slurp(target), "old");
}

TEST(AtomicWrite, MissingFolderIsAnError) {
  TempDir dir;
  auto r = atomic_write(dir.path / "no" / "such" / "file", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().value(), ENOENT);
}
