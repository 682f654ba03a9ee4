// Starting, identifying and ending processes, the same on both systems: the
// child started is tests/platform/child, built for the system under test.
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/eventually.hpp"
#include "../support/temp_dir.hpp"
#include "../support/under_wine.hpp"
#include "tovan/platform/file_handle.hpp"
#include "tovan/platform/process.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tovan::platform {
namespace {

const std::string kChild = TOVAN_TEST_CHILD;

std::vector<std::string> child_args(std::vector<std::string> rest) {
  rest.insert(rest.begin(), kChild);
  return rest;
}

tl::expected<ChildProcess, OsError> start_child(std::vector<std::string> rest, bool owned = false) {
  auto file = open_for_reading(kChild);
  if (!file) return tl::unexpected(file.error());
  return owned ? spawn_owned_process(*file, child_args(std::move(rest)))
               : spawn_process(*file, child_args(std::move(rest)));
}

bool runs(std::uint32_t pid) { return process_identity(pid).has_value(); }

// The ID a child wrote to `file`, once it is there.
std::uint32_t pid_in(const std::filesystem::path& file) {
  if (!testing::eventually([&] { return testing::slurp(file).ends_with("\n"); })) return 0;
  return static_cast<std::uint32_t>(std::stoul(testing::slurp(file)));
}

TEST(ChildProcess, ExitCodeAndTermination) {
  auto child = spawn_process(kChild, child_args({"exit", "7"}));
  ASSERT_TRUE(child);
  EXPECT_EQ(*child->wait(), 7);
  EXPECT_TRUE(child->has_exited());

  auto sleeper = spawn_process(kChild, child_args({"sleep", "30"}));
  ASSERT_TRUE(sleeper);
  EXPECT_FALSE(sleeper->has_exited());
  ASSERT_TRUE(sleeper->terminate());
  EXPECT_EQ(*sleeper->wait(), kKilledExitCode);
  EXPECT_TRUE(sleeper->terminate()) << "ending an ended child";

  EXPECT_EQ(spawn_process((std::filesystem::path(kChild).parent_path() / "missing").string(), {"x"}).error().code,
            kErrorFileNotFound);
}

// Each argument arrives whole, however it is quoted on the way.
TEST(ChildProcess, ArgumentsArriveAsGiven) {
  testing::TempDir dir;
  const auto out = dir.path / "args.json";
  const std::vector<std::string> given{
      "plain", "two words", "", "tab\there", "quote\"inside", "\"quoted\"", "back\\slash", "trailing\\",
      "trailing space\\", "\\\\server\\share\\", "a\\\\\"b", "中文 名字", "-d", "Z:\\run dir\\"};
  std::vector<std::string> rest{"args", out.string()};
  rest.insert(rest.end(), given.begin(), given.end());
  for (bool owned : {false, true}) {
    auto child = start_child(rest, owned);
    ASSERT_TRUE(child) << owned;
    ASSERT_EQ(*child->wait(), 0) << owned;
    EXPECT_EQ(nlohmann::json::parse(testing::slurp(out)).get<std::vector<std::string>>(), given) << owned;
  }
}

TEST(ChildProcess, StartsAnAlreadyOpenedFile) {
  auto child = start_child({"exit", "3"});
  ASSERT_TRUE(child);
  EXPECT_EQ(*child->wait(), 3);
}

#ifdef _WIN32
// Windows starts programs by path only: a path that names another file by
// now is refused rather than started.
TEST(ChildProcess, RefusesAPathThatNoLongerNamesTheOpenedFile) {
  testing::TempDir dir;
  const auto program = dir.path / "child.exe";
  std::filesystem::copy_file(kChild, program);
  auto file = open_for_reading(program);
  ASSERT_TRUE(file);
  std::filesystem::rename(program, dir.path / "moved.exe");
  std::filesystem::copy_file(kChild, program);
  for (bool owned : {false, true}) {
    auto started = owned ? spawn_owned_process(*file, {"child", "exit", "0"}) : spawn_process(*file, {"child", "exit", "0"});
    ASSERT_FALSE(started) << owned;
    EXPECT_EQ(started.error().code, kErrorFileNotFound) << owned;
  }
}
#endif

#ifndef _WIN32
// An owned child whose exec fails reports why.
TEST(OwnedProcess, AFileThatCannotRunIsRefusedWithTheReason) {
  struct Case {
    const char* what;
    std::filesystem::perms mode;
    std::uint32_t code;
  };
  const Case cases[] = {
      {"no right to run it", std::filesystem::perms(0644), kErrorAccessDenied},
      {"no program inside", std::filesystem::perms(0755), os_error_from_errno(ENOEXEC).code},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto program = dir.path / "not-a-program";
    testing::spit(program, "neither a program nor a script\n");
    std::filesystem::permissions(program, c.mode);
    auto file = open_for_reading(program);
    ASSERT_TRUE(file) << c.what;
    auto started = spawn_owned_process(*file, {"not-a-program"});
    ASSERT_FALSE(started) << c.what;
    EXPECT_EQ(started.error().code, c.code) << c.what;
  }
}
#endif

// A starter that dies at once (as a killed helper): its owned child goes
// with it, a plain one lives on.
TEST(OwnedProcess, EndsWithItsStarterWhereAPlainChildLivesOn) {
  testing::TempDir dir;
  auto orphan = [&](const char* kind) {
    const auto file = dir.path / kind;
    auto starter = start_child({"starter", kind, file.string()});
    EXPECT_TRUE(starter);
    EXPECT_EQ(starter->wait().value_or(-1), 0) << kind;
    return pid_in(file);
  };
  const auto plain = orphan("plain");
  ASSERT_NE(plain, 0u);
  const auto who = process_identity(plain);
  ASSERT_TRUE(who);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(runs(plain));
  EXPECT_TRUE(*end_process_if(*who, std::chrono::seconds(5)));

  const auto owned = orphan("owned");
  ASSERT_NE(owned, 0u);
  EXPECT_TRUE(testing::eventually([&] { return !runs(owned); }));
}

// What an owned child started goes with it, when it is ended and when its
// starter lets go of it.
TEST(OwnedProcess, TerminateAndReleaseEndWhatItStarted) {
  testing::TempDir dir;
  const auto pid_file = dir.path / "grandchild";
  auto child = start_child({"grandchild", pid_file.string()}, true);
  ASSERT_TRUE(child);
#ifndef _WIN32
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
#endif
  auto grandchild = pid_in(pid_file);
  ASSERT_NE(grandchild, 0u);
  ASSERT_TRUE(runs(grandchild));
  ASSERT_TRUE(child->terminate());
  EXPECT_EQ(*child->wait(), kKilledExitCode);
  EXPECT_TRUE(testing::eventually([&] { return !runs(grandchild); }));

  EXPECT_EQ(start_child({"exit", "4"}, true).map([](ChildProcess c) { return *c.wait(); }), 4);

#ifdef _WIN32
  // The job kills on close: dropping the last handle of it ends the child
  // and its own children; a plain child's handle going ends nothing.
  std::filesystem::remove(pid_file);
  std::optional<ChildProcess> owned = std::move(*start_child({"grandchild", pid_file.string()}, true));
  const auto owned_pid = static_cast<std::uint32_t>(owned->pid());
  grandchild = pid_in(pid_file);
  ASSERT_NE(grandchild, 0u);
  owned.reset();
  EXPECT_TRUE(testing::eventually([&] { return !runs(owned_pid) && !runs(grandchild); }));

  std::optional<ChildProcess> plain = std::move(*start_child({"sleep", "30"}));
  const auto plain_pid = static_cast<std::uint32_t>(plain->pid());
  plain.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto who = process_identity(plain_pid);
  ASSERT_TRUE(who);
  EXPECT_TRUE(*end_process_if(*who, std::chrono::seconds(5)));
#endif
}

TEST(ProcessIdentity, EndsOnlyTheProcessItNames) {
  auto child = start_child({"sleep", "30"});
  ASSERT_TRUE(child);
  const auto pid = static_cast<std::uint32_t>(child->pid());
  ASSERT_TRUE(testing::eventually([&] {
    auto who = process_identity(pid);
    return who && who->exe.find("tovan-test-child") != std::string::npos;
  }));
  const ProcessIdentity who = *process_identity(pid);
  EXPECT_EQ(who.pid, pid);
  EXPECT_GT(who.start_time, 0u);
  EXPECT_TRUE(std::filesystem::equivalent(who.exe, kChild)) << who.exe;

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
  EXPECT_FALSE(child->has_exited());

  auto ended = end_process_if(who, std::chrono::seconds(5));
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  EXPECT_EQ(*child->wait(), kKilledExitCode);
  EXPECT_EQ(process_identity(who.pid).error().code, kErrorInvalidParameter);
  EXPECT_FALSE(*end_process_if(who, std::chrono::seconds(1))) << "an ended process is not ended twice";
}

TEST(ProcessIdentity, ListeningPortBelongsToItsOwner) {
#ifdef _WIN32
  if (testing::under_wine()) GTEST_SKIP() << "Wine's TCP tables name no owning process (always 0)";
#endif
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  acceptor.open(asio::ip::tcp::v4());
#ifndef _WIN32
  // As the program's own sockets: a plain start on Linux passes on what is
  // not marked close-on-exec.
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
#endif
  acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
#ifdef _WIN32
  const auto self = static_cast<std::uint32_t>(::GetCurrentProcessId());
#else
  const auto self = static_cast<std::uint32_t>(::getpid());
#endif
  EXPECT_FALSE(*process_listens_on(self, port));  // bound, not yet listening
  acceptor.listen(1);
  EXPECT_TRUE(*process_listens_on(self, port));

  auto other = start_child({"sleep", "30"});
  ASSERT_TRUE(other);
  EXPECT_FALSE(*process_listens_on(static_cast<std::uint32_t>(other->pid()), port));
  (void)other->terminate();
  (void)other->wait();
  // Nor does an owned child inherit it, even where the starter forgot to
  // keep its sockets to itself.
#ifdef _WIN32
  ::SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(acceptor.native_handle())), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
#else
  ::fcntl(acceptor.native_handle(), F_SETFD, 0);
#endif
  other = start_child({"sleep", "30"}, true);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*process_listens_on(static_cast<std::uint32_t>(other->pid()), port));
  (void)other->terminate();
  (void)other->wait();
  acceptor.close();
  EXPECT_FALSE(*process_listens_on(self, port));
}

}  // namespace
}  // namespace tovan::platform
