#include "tovan/platform/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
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

TEST(Process, ExitCodeAndTermination) {
  auto child = spawn_process("/bin/sh", {"sh", "-c", "exit 7"});
  ASSERT_TRUE(child);
  EXPECT_EQ(*child->wait(), 7);
  EXPECT_TRUE(child->has_exited());

  auto sleeper = spawn_process("/bin/sleep", {"sleep", "30"});
  ASSERT_TRUE(sleeper);
  EXPECT_FALSE(sleeper->has_exited());
  ASSERT_TRUE(sleeper->terminate());
  EXPECT_EQ(*sleeper->wait(), 128 + 9);

  EXPECT_EQ(spawn_process("/nonexistent/x", {"x"}).error().code, kErrorFileNotFound);
}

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

bool runs(int pid) {
  auto who = process_identity(static_cast<std::uint32_t>(pid));
  return who.has_value();
}

// A starter process that starts `sleep` and dies: whether its child lives on.
int orphan_of_dead_starter(bool owned) {
  int report[2];
  if (::pipe(report) != 0) return -1;
  const pid_t starter = ::fork();
  if (starter == 0) {
    auto file = open_for_reading("/bin/sleep");
    tl::expected<ChildProcess, OsError> child = owned ? spawn_owned_process(*file, {"sleep", "30"})
                                                      : spawn_process("/bin/sleep", {"sleep", "30"});
    const int pid = child ? child->pid() : -1;
    (void)!::write(report[1], &pid, sizeof pid);
    ::_exit(0);  // as a killed starter: nothing ends the child on the way out
  }
  ::close(report[1]);
  int pid = -1;
  (void)!::read(report[0], &pid, sizeof pid);
  ::close(report[0]);
  ::waitpid(starter, nullptr, 0);
  return pid;
}

TEST(OwnedProcess, EndsWithItsStarterWhereAPlainChildLivesOn) {
  const int plain = orphan_of_dead_starter(false);
  ASSERT_GT(plain, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(runs(plain));
  ::kill(plain, SIGKILL);

  const int owned = orphan_of_dead_starter(true);
  ASSERT_GT(owned, 0);
  EXPECT_TRUE(testing::eventually([&] { return !runs(owned); }));
}

TEST(OwnedProcess, LeadsItsOwnGroupWhichTerminateEnds) {
  testing::TempDir dir;
  const auto pid_file = dir.path / "grandchild";
  auto file = open_for_reading("/bin/sh");
  ASSERT_TRUE(file);
  // The shell starts a grandchild in its group and waits for it.
  auto child = spawn_owned_process(*file, {"sh", "-c", "sleep 30 & echo $! > " + pid_file.string() + "; wait"});
  ASSERT_TRUE(child);
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  ASSERT_TRUE(testing::eventually([&] { return testing::slurp(pid_file).ends_with("\n"); }));
  const int grandchild = std::stoi(testing::slurp(pid_file));
  ASSERT_TRUE(runs(grandchild));
  ASSERT_TRUE(child->terminate());
  EXPECT_EQ(*child->wait(), 128 + SIGKILL);
  EXPECT_TRUE(testing::eventually([&] { return !runs(grandchild); }));

  auto shell = open_for_reading("/bin/sh");
  EXPECT_EQ(spawn_owned_process(*shell, {"sh", "-c", "exit 4"}).map([](ChildProcess c) { return *c.wait(); }),
            4);
}

TEST(ProcessIdentity, EndsOnlyTheProcessItNames) {
  auto start = [] {
    auto c = spawn_process("/bin/sleep", {"sleep", "30"});
    EXPECT_TRUE(testing::eventually([&] {
      auto who = process_identity(static_cast<std::uint32_t>(c->pid()));
      return who && who->exe.ends_with("sleep");
    }));
    return std::move(*c);
  };
  ChildProcess child = start();
  const ProcessIdentity who = *process_identity(static_cast<std::uint32_t>(child.pid()));
  EXPECT_EQ(who.pid, static_cast<std::uint32_t>(child.pid()));
  EXPECT_GT(who.start_time, 0u);

  // The same ID with another start time or program is another process.
  struct Case {
    const char* what;
    ProcessIdentity named;
  };
  const Case others[] = {
      {"restarted", {who.pid, who.start_time + 1, who.exe}},
      {"other program", {who.pid, who.start_time, "/usr/bin/other"}},
      {"no such process", {0x7ffffff0, who.start_time, who.exe}},
      {"no ID", {0, who.start_time, who.exe}},
  };
  for (const auto& c : others) {
    auto r = end_process_if(c.named, std::chrono::seconds(1));
    ASSERT_TRUE(r) << c.what;
    EXPECT_FALSE(*r) << c.what;
  }
  EXPECT_FALSE(child.has_exited());

  auto ended = end_process_if(who, std::chrono::seconds(5));
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  EXPECT_EQ(*child.wait(), 128 + SIGKILL);
  EXPECT_EQ(process_identity(who.pid).error().code, kErrorInvalidParameter);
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

TEST(ProcessIdentity, ListeningPortBelongsToItsOwner) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const auto port = ntohs(addr.sin_port);
  const auto self = static_cast<std::uint32_t>(::getpid());
  EXPECT_FALSE(*process_listens_on(self, port));  // bound, not yet listening
  ASSERT_EQ(::listen(s, 1), 0);
  EXPECT_TRUE(*process_listens_on(self, port));

  auto other = spawn_process("/bin/sleep", {"sleep", "30"});
  ASSERT_TRUE(other);
  EXPECT_FALSE(*process_listens_on(static_cast<std::uint32_t>(other->pid()), port));
  (void)other->terminate();
  (void)other->wait();
  // Nor does an owned child inherit it, even where the starter forgot to
  // keep its sockets to itself.
  ::fcntl(s, F_SETFD, 0);
  auto sleep_file = open_for_reading("/bin/sleep");
  other = spawn_owned_process(*sleep_file, {"sleep", "30"});
  ASSERT_TRUE(other);
  EXPECT_FALSE(*process_listens_on(static_cast<std::uint32_t>(other->pid()), port));
  (void)other->terminate();
  (void)other->wait();
  ::close(s);
  EXPECT_FALSE(*process_listens_on(self, port));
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
