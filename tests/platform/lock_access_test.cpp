// Locks across users: whoever can open a lock file can hold it and stall its
// owner, so no other user may open any lock the stand-ins make, while the
// readers those stand-ins allow still read without one.

#include "tovan/platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../support/as_user.hpp"
#include "../support/temp_dir.hpp"
#include "tovan/platform/credential_store.hpp"
#include "tovan/platform/data_protection.hpp"
#include "tovan/platform/pipe.hpp"
#include "tovan/platform/registry.hpp"
#include "tovan/platform/service_manager.hpp"
#include "tovan/platform/sid.hpp"

namespace tovan::platform {
namespace {

namespace fs = std::filesystem;

class ForeignUser : public ::testing::Test {
 protected:
  void SetUp() override {
    auto user = testing::nobody_user();
    if (!user) GTEST_SKIP() << "needs root to act as another user";
    other = *user;
    fs::permissions(root.path, fs::perms(0755));
  }
  testing::LocalUser other{};
  testing::TempDir root;
};

TEST_F(ForeignUser, AnExclusiveLockNeverFallsBackToReading) {
  const auto file = root.path / "open.lock";
  testing::spit(file, "");
  fs::permissions(file, fs::perms(0644));
  const int code = testing::run_as(other, [&] {
    auto lock = FileLock::try_acquire(file, LockKind::Exclusive);
    if (lock) return 1;
    return os_error_from_errno(lock.error().value()).code == kErrorAccessDenied ? 0 : 2;
  });
  EXPECT_EQ(code, 0);
  // Its owner's next lock narrows a file an earlier version left open.
  ASSERT_TRUE(FileLock::try_acquire(file, LockKind::Exclusive));
  EXPECT_EQ(testing::mode_of(file), 0600u);
}

TEST_F(ForeignUser, LockFilesOfAnotherUserAreRefused) {
  // A lock planted where the caller's would go is not waited on.
  const auto file = root.path / "planted.lock";
  testing::spit(file, "");
  fs::permissions(file, fs::perms(0666));
  const int code = testing::run_as(other, [&] {
    for (auto kind : {LockKind::Shared, LockKind::Exclusive})
      if (FileLock::try_acquire(file, kind)) return 1;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

// Every stand-in that keeps a lock makes it, then another user tries every
// lock file under the system root, and reads what it may read meanwhile.
TEST_F(ForeignUser, CannotTakeAnyLockOfTheStandIns) {
  FileRegistry registry(root.path);
  ASSERT_TRUE(registry.create_key(Hive::LocalMachine, "SOFTWARE\\Tovan"));
  ASSERT_TRUE(registry.set_value(Hive::LocalMachine, "SOFTWARE\\Tovan", "v", {kRegSz, "m"}));
  ASSERT_TRUE(registry.create_key(Hive::CurrentUser, "SOFTWARE\\Tovan"));
  FileServiceManager services(root.path);
  ServiceConfig config;
  config.binary_path = "/bin/true";
  ASSERT_TRUE(services.create_service("Svc", config));
  auto pipe = PipeInstance::create(
      root.path, R"(\\.\pipe\TovanTest)",
      *parse_sddl("D:P(A;;GA;;;SY)(A;;GRGW;;;" + sid_for_uid(other.uid + 1) + ")"));
  ASSERT_TRUE(pipe) << pipe.error().text();
  FileCredentialStore credentials(root.path / "credentials");
  ASSERT_TRUE(credentials.write("t", "secret"));
  KeyFileProtection protection(root.path / "key" / "user.key");
  ASSERT_TRUE(protection.protect("plain"));

  std::vector<fs::path> locks;
  for (const auto& entry : fs::recursive_directory_iterator(root.path))
    if (entry.path().extension() == ".lock" || entry.path().filename() == ".lock") locks.push_back(entry.path());
  ASSERT_GE(locks.size(), 6u);

  std::size_t taken = 0;
  for (const auto& lock : locks) {
    const int code = testing::run_as(other, [&] {
      // An open file is all flock needs, held or not at this moment.
      if (::open(lock.c_str(), O_RDONLY | O_CLOEXEC) >= 0) return 1;
      for (auto kind : {LockKind::Shared, LockKind::Exclusive})
        if (FileLock::try_acquire(lock, kind)) return 1;
      return 0;
    });
    EXPECT_EQ(code, 0) << lock;
    taken += code != 0;
  }
  EXPECT_EQ(taken, 0u);

  // Readers the objects allow are not held up by the locks they cannot take.
  auto held = FileLock::acquire(root.path / "services" / ".lock", LockKind::Exclusive);
  auto machine_lock = FileLock::acquire(root.path / "registry" / "machine" / "HKLM.lock", LockKind::Exclusive);
  ASSERT_TRUE(held && machine_lock);
  const int reads = testing::run_as(other, [&] {
    FileRegistry as_user(root.path);
    FileServiceManager manager(root.path);
    auto v = as_user.get_value(Hive::LocalMachine, "SOFTWARE\\Tovan", "v");
    if (!v || v->data != "m") return 1;
    auto st = manager.query_status("svc");
    return st && st->state == ServiceState::Stopped ? 0 : 2;
  });
  EXPECT_EQ(reads, 0);
}

}  // namespace
}  // namespace tovan::platform
