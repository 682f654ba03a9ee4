// What only Linux has; the cases both systems share are in
// child_process_test.cpp.
#include "tovan/platform/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "../support/eventually.hpp"
#include "../support/temp_dir.hpp"
#include "tovan/platform/file_time.hpp"
#include "tovan/platform/service_manager.hpp"

namespace tovan::platform {
namespace {

TEST(Process, StartsAnAlreadyOpenedFile) {
  int fd = ::open("/bin/sh", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto child = spawn_process("/proc/self/fd/" + std::to_string(fd), {"/bin/sh", "-c", "exit 3"});
  ::close(fd);
  ASSERT_TRUE(child);
  EXPECT_EQ(*child->wait(), 3);
}

// The service's dispatcher blocks its control signals; the core it starts
// must still end on an ordinary termination signal.
TEST(Process, ChildStartsWithNoSignalBlocked) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &set, &old), 0);
  auto child = spawn_process("/bin/sleep", {"sleep", "30"});
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(child);
  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  EXPECT_EQ(*child->wait(), 128 + SIGTERM);
}

// An update may replace the program under a running process; it is still
// that process, named by the path it started from.
TEST(ProcessIdentity, SurvivesItsProgramBeingReplaced) {
  testing::TempDir dir;
  const auto program = dir.path / "sleepy";
  std::filesystem::copy_file("/bin/sleep", program);
  auto file = open_for_reading(program);
  ASSERT_TRUE(file);
  auto child = spawn_owned_process(*file, {"sleepy", "30"});
  ASSERT_TRUE(child);
  const auto pid = static_cast<std::uint32_t>(child->pid());
  const ProcessIdentity who = *process_identity(pid);
  EXPECT_EQ(who.exe, program.string());
  std::filesystem::remove(program);
  testing::spit(program, "a newer program");
  EXPECT_EQ(*process_identity(pid), who);
  EXPECT_TRUE(*end_process_if(who, std::chrono::seconds(5)));
  EXPECT_EQ(*child->wait(), 128 + SIGKILL);
}

TEST(FileTime, SetAndReadExactly) {
  testing::TempDir root;
  auto file = root.path / "f";
  testing::spit(file, "");
  FileTime t{1700000000, 123456789};
  ASSERT_TRUE(set_modified_time(file, t));
  EXPECT_EQ(*modified_time(file), t);
  EXPECT_EQ(modified_time(root.path / "missing").error().code, kErrorFileNotFound);
}

TEST(CommandLine, SplitsByWindowsRules) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"/opt/t/tovan-helper service", {"/opt/t/tovan-helper", "service"}},
      {"\"/opt/my dir/tovan-helper\" service", {"/opt/my dir/tovan-helper", "service"}},
      {"p a\\\\\"b c\" d", {"p", "a\\b c", "d"}},
      {"p a\\\"b", {"p", "a\"b"}},
      {"p a\\b", {"p", "a\\b"}},
      {"p \"\"", {"p", ""}},
      {"p   x\t y ", {"p", "x", "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_command_line(c.line), c.args) << c.line;
}

}  // namespace
}  // namespace tovan::platform
