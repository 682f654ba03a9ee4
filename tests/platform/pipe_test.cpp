#include "tovan/platform/pipe.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"
#include "tovan/platform/sid.hpp"

namespace tovan::platform {
namespace {

constexpr std::string_view kName = R"(\\.\pipe\TovanTest)";

SecurityDescriptor owner_only(std::uint32_t uid) {
  return *parse_sddl("D:P(A;;GA;;;SY)(A;;GRGW;;;" + sid_for_uid(uid) + ")");
}

std::string read_line(PipeStream& s) {
  std::string out;
  char c;
  while (true) {
    auto n = s.read_some(&c, 1);
    if (!n || *n == 0 || c == '\n') return out;
    out += c;
  }
}

TEST(Pipe, OneInstanceAtATimeWithWindowsCodes) {
  testing::TempDir root;
  EXPECT_EQ(open_pipe(root.path, kName).error().code, kErrorFileNotFound);

  auto inst = PipeInstance::create(root.path, kName, owner_only(0));
  ASSERT_TRUE(inst) << inst.error().text();
  // Another server cannot take the name while this one owns it.
  EXPECT_EQ(PipeInstance::create(root.path, kName, owner_only(0)).error().code, kErrorAccessDenied);

  std::thread server([&] {
    auto conn = inst->connect();
    ASSERT_TRUE(conn);
    auto line = read_line(*conn);
    ASSERT_TRUE(conn->write_all(line + "!\n"));
  });
  auto client = open_pipe(root.path, kName);
  ASSERT_TRUE(client) << client.error().text();
  // Served: the next client finds the pipe busy, not missing.
  for (int i = 0; i < 200; ++i) {
    auto second = open_pipe(root.path, kName);
    if (!second && second.error().code == kErrorPipeBusy) break;
    ASSERT_LT(i, 199) << "pipe never reported busy";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(client->write_all("hi\n"));
  EXPECT_EQ(read_line(*client), "hi!");
  server.join();
  // The instance is gone: the name is free and absent again.
  { auto done = std::move(*inst); }
  EXPECT_EQ(open_pipe(root.path, kName).error().code, kErrorFileNotFound);
}

TEST(Pipe, SocketLeftByADeadServerReadsAsAbsentAndIsReplaced) {
  testing::TempDir root;
  {
    auto inst = PipeInstance::create(root.path, kName, owner_only(0));
    ASSERT_TRUE(inst);
  }
  // A crash leaves the socket file; the lock goes with the process.
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, pipe_socket_path(root.path, kName).c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
  EXPECT_EQ(open_pipe(root.path, kName).error().code, kErrorFileNotFound);
  EXPECT_TRUE(PipeInstance::create(root.path, kName, owner_only(0)));
}

TEST(Pipe, ClientRefusesAServerOfAnotherUser) {
  testing::TempDir root;
  auto inst = PipeInstance::create(root.path, kName, owner_only(0));
  ASSERT_TRUE(inst);
  std::thread server([&] { (void)inst->connect(); });
  auto client = open_pipe(root.path, kName, 4242);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().code, kErrorAccessDenied);
  server.join();
}

// A caller the descriptor does not name cannot open the pipe.
TEST(Pipe, RefusedCallerGetsAccessDenied) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testing::TempDir root;
  std::filesystem::permissions(root.path, std::filesystem::perms(0755));
  auto inst = PipeInstance::create(root.path, kName, owner_only(1000));
  ASSERT_TRUE(inst);
  auto path = pipe_socket_path(root.path, kName);
  auto try_as = [&](uid_t uid) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    pid_t pid = ::fork();
    if (pid == 0) {  // only async-signal-safe calls here
      if (::setresuid(uid, uid, uid) != 0) _exit(90);
      // A crash leaves the socket file; the lock goes with the process.
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) _exit(0);
      _exit(errno == EACCES ? 5 : 91);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WEXITSTATUS(status);
  };
  EXPECT_EQ(try_as(1001), 5);
  EXPECT_EQ(try_as(1000), 0);
}

}  // namespace
}  // namespace tovan::platform
