#include "tovan/platform/file_lock.hpp"

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"

namespace tovan::platform {
namespace {

namespace fs = std::filesystem;

// Who may hold a lock beside whom, with each pair taken through two opens
// of the file, as two processes would.
TEST(FileLock, ExclusiveStandsAloneSharedAdmitsShared) {
  testing::TempDir dir;
  const auto file = dir.path / "state.lock";
  const struct {
    LockKind held, wanted;
    bool granted;
  } cases[] = {
      {LockKind::Exclusive, LockKind::Exclusive, false},
      {LockKind::Exclusive, LockKind::Shared, false},
      {LockKind::Shared, LockKind::Exclusive, false},
      {LockKind::Shared, LockKind::Shared, true},
  };
  for (const auto& c : cases) {
    auto held = FileLock::acquire(file, c.held);
    ASSERT_TRUE(held && held->held());
    auto wanted = FileLock::try_acquire(file, c.wanted);
    EXPECT_EQ(wanted.has_value(), c.granted) << static_cast<int>(c.held) << static_cast<int>(c.wanted);
    if (!wanted) {
      EXPECT_EQ(wanted.error(), std::errc::operation_would_block);
    }
    // Let go, the lock is anyone's again.
    held->release();
    if (wanted) wanted->release();
    EXPECT_TRUE(FileLock::try_acquire(file, LockKind::Exclusive));
  }
}

TEST(FileLock, SharedNeedsTheFileAndNothingButAFileIsLocked) {
  testing::TempDir dir;
  EXPECT_FALSE(FileLock::try_acquire(dir.path / "missing.lock", LockKind::Shared));
  EXPECT_FALSE(fs::exists(dir.path / "missing.lock"));
  fs::create_directory(dir.path / "folder.lock");
  EXPECT_FALSE(FileLock::try_acquire(dir.path / "folder.lock", LockKind::Exclusive));
}

}  // namespace
}  // namespace tovan::platform
