#include "tovan/platform/atomic_file.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"

namespace fs = std::filesystem;
using tovan::platform::atomic_temp_path;
using tovan::platform::atomic_write;
using tovan::platform::Lasting;

using tovan::testing::slurp;
using tovan::testing::TempDir;

// A file for this boot or run only skips the disk flushes, nothing else.
constexpr Lasting kLastings[] = {Lasting::power_loss, Lasting::this_boot, Lasting::this_run};

TEST(AtomicWrite, ReplacesWholeFileAndLeavesNoTemporary) {
  for (const Lasting lasting : kLastings) {
    TempDir dir;
    auto target = dir.path / "state.json";
    ASSERT_TRUE(atomic_write(target, "first, longer text", 0644, lasting));
    ASSERT_TRUE(atomic_write(target, "second", 0644, lasting));
    EXPECT_EQ(slurp(target), "second");
    EXPECT_EQ(atomic_temp_path(target), dir.path / "state.tmp");
    EXPECT_FALSE(fs::exists(atomic_temp_path(target)));
  }
}

#ifndef _WIN32
// Windows files take the folder's access list instead.
TEST(AtomicWrite, NewFileGetsRequestedMode) {
  TempDir dir;
  auto target = dir.path / "secret.key";
  ASSERT_TRUE(atomic_write(target, "k", 0600));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

#endif

TEST(AtomicWrite, FailureKeepsPreviousFile) {
  for (const Lasting lasting : kLastings) {
    TempDir dir;
    auto target = dir.path / "keep.json";
    ASSERT_TRUE(atomic_write(target, "old", 0644, lasting));
    // A folder in the temporary file's place makes the write fail before the rename.
    fs::create_directory(atomic_temp_path(target));
    auto r = atomic_write(target, "new", 0644, lasting);
    EXPECT_FALSE(r);
    EXPECT_EQ(slurp(target), "old");
  }
}

TEST(AtomicWrite, MissingFolderIsAnError) {
  TempDir dir;
  auto r = atomic_write(dir.path / "no" / "such" / "file", "x");
  ASSERT_FALSE(r);
#ifdef _WIN32
  EXPECT_EQ(r.error().value(), 3);  // the path is not found
#else
  EXPECT_EQ(r.error().value(), ENOENT);
#endif
}

// Whatever waits at the temporary name, planted or left by a crash, is
// replaced, never written through: the write lands in the target alone.
TEST(AtomicWrite, AFileAtTheTemporaryNameIsNeverWrittenThrough) {
  enum class Planted { HardLink, SymbolicLink, StaleOpenFile };
  for (auto planted : {Planted::HardLink, Planted::SymbolicLink, Planted::StaleOpenFile}) {
    TempDir dir;
    const auto target = dir.path / "config.yaml";
    const auto victim = dir.path / "victim";
    tovan::testing::spit(victim, "keep");
    const auto tmp = atomic_temp_path(target);
    switch (planted) {
      case Planted::HardLink: fs::create_hard_link(victim, tmp); break;
      case Planted::SymbolicLink:
#ifdef _WIN32
        continue;  // the MinGW runtime makes no symbolic links
#else
        fs::create_symlink(victim, tmp);
        break;
#endif
      case Planted::StaleOpenFile:
        tovan::testing::spit(tmp, "half of an earlier write");
#ifndef _WIN32
        fs::permissions(tmp, fs::perms(0666));
#endif
        break;
    }
    ASSERT_TRUE(atomic_write(target, "new", 0600)) << static_cast<int>(planted);
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(slurp(victim), "keep");
#ifndef _WIN32
    EXPECT_EQ(tovan::testing::mode_of(target), 0600u);
#endif
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
  }
}

#ifndef _WIN32
// Whatever stands at the target is replaced as a rename replaces it: a link
// goes and is not followed; a folder stays and fails the write.
TEST(AtomicWrite, WhatStandsAtTheTargetFaresAsUnderARename) {
  enum class AtTarget { SymbolicLink, HardLink, Folder };
  for (const Lasting lasting : kLastings) {
    for (auto at : {AtTarget::SymbolicLink, AtTarget::HardLink, AtTarget::Folder}) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(lasting) << "/" << static_cast<int>(at));
      TempDir dir;
      const auto target = dir.path / "nodes.yaml";
      const auto victim = dir.path / "victim";
      tovan::testing::spit(victim, "keep");
      switch (at) {
        case AtTarget::SymbolicLink: fs::create_symlink(victim, target); break;
        case AtTarget::HardLink: fs::create_hard_link(victim, target); break;
        case AtTarget::Folder: fs::create_directory(target); break;
      }
      const auto written = atomic_write(target, "new", 0600, lasting);
      EXPECT_EQ(slurp(victim), "keep");
      EXPECT_FALSE(fs::exists(fs::symlink_status(atomic_temp_path(target))));
      if (at == AtTarget::Folder) {
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().value(), EISDIR);
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(target)));
      } else {
        ASSERT_TRUE(written);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
        EXPECT_EQ(slurp(target), "new");
      }
    }
  }
}
#endif
