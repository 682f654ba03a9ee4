#include <gtest/gtest.h>

#include "../support/eventually.hpp"
#include "../support/fake_elevation.hpp"
#include "../support/scoped_env.hpp"
#include "../support/temp_dir.hpp"
#include "../support/update_release.hpp"
#include "tovan/app/update/installer.hpp"

namespace tovan::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void set_age(const fs::path& p, std::chrono::system_clock::time_point now, std::chrono::seconds age) {
  fs::last_write_time(p, std::chrono::file_clock::from_sys(now - age));
}

TEST(PruneUpdateDir, KeepsOnlyPartialDownloadsYoungerThanAWeek) {
  testing::TempDir dir;
  const auto now = std::chrono::system_clock::now();
  struct Entry {
    const char* name;
    std::chrono::seconds age;
    bool kept;
  };
  const Entry entries[] = {
      {"Morvek_1.2.0_x64-setup.exe", 60s, false},
      {"Morvek_1.2.0_x64-setup.exe.sig", 60s, false},
      {"Morvek_1.3.0_x64-setup.exe.part", 2 * 86'400s, true},
      {"Morvek_1.1.9_x64-setup.exe.part", 8 * 86'400s, false},
      {"clock-set-back.exe.part", -86'400s, false},
      {"capitals.exe.PART", 60s, false},
      {"just-under-a-week.part", 604'799s, true},
      {"a-week.part", 604'800s, false},
  };
  for (const auto& e : entries) {
    testing::spit(dir.path / e.name, "x");
    set_age(dir.path / e.name, now, e.age);
  }
  fs::create_directories(dir.path / "folder");
  prune_update_dir(dir.path, now);
  for (const auto& e : entries) EXPECT_EQ(fs::exists(dir.path / e.name), e.kept) << e.name;
  EXPECT_TRUE(fs::is_directory(dir.path / "folder"));
  prune_update_dir(dir.path / "missing", now);  // nothing to list: nothing happens
}

TEST(VerifyInstallerFile, FileFailuresAreSizeAndSignatureFailuresBadSignature) {
  testing::TempDir dir;
  const std::string bytes = testing::installer_bytes(5'000);
  const auto r = testing::make_release("1.2.0", bytes);
  const TrustedKey key = update::load_trusted_key(testing::release_key().public_key_file);
  const auto manifest = update::validate_manifest(key, r.manifest, r.manifest_sig);
  ASSERT_TRUE(manifest);
  const fs::path installer = dir.path / r.name();
  const fs::path sig = dir.path / (r.name() + ".sig");
  using K = UpdateError::Kind;
  auto kind = [&] {
    auto got = verify_installer_file(key, *manifest, installer, sig);
    return got ? std::optional<K>() : std::optional<K>(got.error().kind);
  };

  EXPECT_EQ(kind(), K::Size);  // no installer
  testing::spit(installer, bytes);
  EXPECT_EQ(kind(), K::BadSignature);  // no signature file
  testing::spit(sig, std::string("\xff\xfe", 2));
  EXPECT_EQ(kind(), K::BadSignature);  // not UTF-8
  testing::spit(sig, r.installer_sig);
  EXPECT_EQ(kind(), std::nullopt);
  testing::spit(installer, bytes + "x");
  EXPECT_EQ(kind(), K::Size);
  std::string changed = bytes;
  changed[4'321] ^= 1;
  testing::spit(installer, changed);
  EXPECT_EQ(kind(), K::BadSignature);
  testing::spit(installer, bytes);
  EXPECT_EQ(verify_installer_file(std::nullopt, *manifest, installer, sig).error().kind, K::NoKey);
}

TEST(LaunchInstaller, StartsTheOpenFileRaisedWithTheUpdateArguments) {
  testing::TempDir dir;
  const fs::path installer = dir.path / "Morvek_1.2.0_x64-setup.exe";
  fs::copy_file(TOVAN_FAKE_INSTALLER, installer);
  const fs::path log = dir.path / "args";
  testing::ScopedEnv env;
  env.set("TOVAN_FAKE_INSTALLER_LOG", log.string());
  auto file = platform::open_for_reading(installer);
  ASSERT_TRUE(file);
#ifdef _WIN32
  platform::ShellElevation elevation;  // Wine shows no prompt: the start goes through at once
#else
  platform::SpawnElevation elevation;
#endif
  EXPECT_EQ(launch_installer_elevated(elevation, installer, *file), LaunchOutcome::Started);
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(log) && testing::slurp(log).ends_with("\n"); }));
  EXPECT_EQ(testing::slurp(log), "/UPDATE /P /R\n");
}

TEST(LaunchInstaller, OutcomesOfTheRaisedStart) {
  testing::TempDir dir;
  const fs::path installer = dir.path / "setup.exe";
  testing::spit(installer, "x");
  auto file = platform::open_for_reading(installer);
  ASSERT_TRUE(file);
  testing::RecordingElevation elevation;

  EXPECT_EQ(launch_installer_elevated(elevation, "setup.exe", *file), LaunchOutcome::Failed);
  EXPECT_TRUE(elevation.starts.empty());  // a relative path is never started

  elevation.refuse = platform::OsError{platform::kErrorCancelled};
  EXPECT_EQ(launch_installer_elevated(elevation, installer, *file), LaunchOutcome::Declined);
  elevation.refuse = platform::OsError{platform::kErrorAccessDenied};
  EXPECT_EQ(launch_installer_elevated(elevation, installer, *file), LaunchOutcome::Failed);
  elevation.refuse.reset();
  elevation.no_process = true;
  EXPECT_EQ(launch_installer_elevated(elevation, installer, *file), LaunchOutcome::Failed);
  elevation.no_process = false;
  EXPECT_EQ(launch_installer_elevated(elevation, installer, *file), LaunchOutcome::Started);
  EXPECT_EQ(elevation.starts.back(), "<open file> /UPDATE /P /R");
}

}  // namespace
}  // namespace tovan::app
