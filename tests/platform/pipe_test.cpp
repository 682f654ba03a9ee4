#include "tovan/platform/pipe.hpp"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tovan/platform/sid.hpp"

namespace tovan::platform {
namespace {

// One line the other end wrote, without its line feed; what came before the
// end of input or an error.
std::string read_line(PipeStream& s) {
  std::string out;
  char c;
  while (true) {
    auto n = s.read_some(&c, 1);
    if (!n || *n == 0 || c == '\n') return out;
    out += c;
  }
}

}  // namespace
}  // namespace tovan::platform

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "../support/temp_dir.hpp"

namespace tovan::platform {
namespace {

sockaddr_un socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

constexpr std::string_view kName = R"(\\.\pipe\TovanTest)";

SecurityDescriptor owner_only(std::uint32_t uid) {
  return *parse_sddl("D:P(A;;GA;;;SY)(A;;GRGW;;;" + sid_for_uid(uid) + ")");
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

// Listening again while a client is still connected: the next client is
// taken by the next connect() without finding the pipe missing or busy, and
// a stop sends a waiting client away busy.
TEST(Pipe, ListeningAgainLetsTheNextClientWait) {
  testing::TempDir root;
  auto inst = PipeInstance::create(root.path, kName, owner_only(0));
  ASSERT_TRUE(inst);
  std::thread server([&] {
    for (const char* mark : {"!", "?"}) {
      auto conn = inst->connect();
      ASSERT_TRUE(conn);
      auto line = read_line(*conn);
      ASSERT_TRUE(inst->listen());
      ASSERT_TRUE(conn->write_all(line + mark + "\n"));
      EXPECT_EQ(read_line(*conn), "");  // the client's end of input
    }
  });
  for (const char* expected : {"a!", "b?"}) {
    auto client = open_pipe(root.path, kName);
    ASSERT_TRUE(client) << expected << ": " << client.error().code;
    ASSERT_TRUE(client->write_all(std::string(1, expected[0]) + "\n"));
    EXPECT_EQ(read_line(*client), expected);
  }
  server.join();

  // Listening, then stopped before a connect(): the waiting client gets no
  // greeting (busy, to open_pipe), and later ones find the pipe busy.
  ASSERT_TRUE(inst->listen());
  int waiting = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un addr = socket_address(pipe_socket_path(root.path, kName));
  ASSERT_EQ(::connect(waiting, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  inst->stop_listening();
  char greeting;
  EXPECT_LE(::recv(waiting, &greeting, 1, 0), 0);
  ::close(waiting);
  EXPECT_EQ(open_pipe(root.path, kName).error().code, kErrorPipeBusy);
}

TEST(Pipe, SocketLeftByADeadServerReadsAsAbsentAndIsReplaced) {
  testing::TempDir root;
  {
    auto inst = PipeInstance::create(root.path, kName, owner_only(0));
    ASSERT_TRUE(inst);
  }
  // A crash leaves the socket file; the lock goes with the process.
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un addr = socket_address(pipe_socket_path(root.path, kName));
  ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
  EXPECT_EQ(open_pipe(root.path, kName).error().code, kErrorFileNotFound);
  EXPECT_TRUE(PipeInstance::create(root.path, kName, owner_only(0)));
}

TEST(Pipe, ClientRefusesAServerOfAnotherUser) {
  testing::TempDir root;
  auto inst = PipeInstance::create(root.path, kName, owner_only(0));
  ASSERT_TRUE(inst);
  std::thread server([&] { (void)inst->connect(); });
  auto client = open_pipe(root.path, kName, sid_for_uid(4242));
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
  const sockaddr_un addr = socket_address(pipe_socket_path(root.path, kName));
  auto try_as = [&](uid_t uid) {
    pid_t pid = ::fork();
    if (pid == 0) {  // only async-signal-safe calls here
      if (::setresuid(uid, uid, uid) != 0) _exit(90);
      int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) _exit(0);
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

#else  // Windows: the system's own named pipes.

#include <windows.h>

#include "../support/under_wine.hpp"

namespace tovan::platform {
namespace {

// One name per test process: the shards of this suite run side by side and
// the system's pipe names are shared by all of them.
const std::string kName = R"(\\.\pipe\TovanTest)" + std::to_string(GetCurrentProcessId());

// LocalSystem and the user running the test, as the helper's pipe grants
// LocalSystem and its owner.
SecurityDescriptor system_and(const std::string& sid) {
  return *parse_sddl("D:P(A;;GA;;;SY)(A;;GRGW;;;" + sid + ")");
}

TEST(Pipe, OneInstanceAtATimeWithWindowsCodes) {
  const std::string me = current_user_sid();
  ASSERT_TRUE(is_well_formed_sid(me)) << me;
  EXPECT_EQ(open_pipe({}, kName, me).error().code, kErrorFileNotFound);

  auto inst = PipeInstance::create({}, kName, system_and(me));
  ASSERT_TRUE(inst) << inst.error().text();
  // Another server cannot take the name while this one owns it. Wine
  // answers with the instance limit (231) before the first-instance rule.
  auto second = PipeInstance::create({}, kName, system_and(me));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, testing::under_wine() ? kErrorPipeBusy : kErrorAccessDenied);

  std::thread server([&] {
    auto conn = inst->connect();
    ASSERT_TRUE(conn) << conn.error().text();
    // The helper's way: a reader and a writer, the connection itself closed.
    auto reader = conn->duplicate();
    auto writer = conn->duplicate();
    ASSERT_TRUE(reader && writer);
    conn->close();
    auto line = read_line(*reader);
    ASSERT_TRUE(writer->write_all(line + "!\n"));
    EXPECT_EQ(read_line(*reader), "");  // the client's end of input
  });
  auto client = open_pipe({}, kName, me);
  ASSERT_TRUE(client) << client.error().text();
  // Served: the next client finds the pipe busy, not missing.
  EXPECT_EQ(open_pipe({}, kName, me).error().code, kErrorPipeBusy);
  ASSERT_TRUE(client->write_all("hi\n"));
  EXPECT_EQ(read_line(*client), "hi!");
  client->close();
  server.join();
  { auto done = std::move(*inst); }
  // Every handle is gone: the name is free and absent again.
  EXPECT_EQ(open_pipe({}, kName, me).error().code, kErrorFileNotFound);
  EXPECT_TRUE(PipeInstance::create({}, kName, system_and(me)));
}

// Called again, connect() takes the next client: on the same instance once
// the last client has closed its end, and never throwing away a reply that
// the last client has not read yet.
TEST(Pipe, ConnectAgainTakesTheNextClient) {
  const std::string me = current_user_sid();
  auto inst = PipeInstance::create({}, kName, system_and(me));
  ASSERT_TRUE(inst) << inst.error().text();
  std::thread server([&] {
    for (int i = 0; i < 3; ++i) {
      auto conn = inst->connect();
      ASSERT_TRUE(conn) << i << ": " << conn.error().text();
      const auto line = read_line(*conn);
      ASSERT_TRUE(conn->write_all(line + "!\n"));
      // The second client reads its reply only once the third is served.
      if (line != "unread") {
        EXPECT_EQ(read_line(*conn), "");
      }
    }
  });
  // As the app's client: busy, or for a moment missing while an instance
  // whose client has not read its reply is replaced.
  auto open_when_free = [&] {
    for (int i = 0; i < 200; ++i) {
      auto client = open_pipe({}, kName, me);
      if (client || (client.error().code != kErrorPipeBusy && client.error().code != kErrorFileNotFound))
        return client;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return open_pipe({}, kName, me);
  };
  {
    auto first = open_when_free();
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(first->write_all("a\n"));
    EXPECT_EQ(read_line(*first), "a!");
  }
  auto second = open_when_free();
  ASSERT_TRUE(second) << second.error().text();
  ASSERT_TRUE(second->write_all("unread\n"));
  auto third = open_when_free();
  ASSERT_TRUE(third) << third.error().text();
  ASSERT_TRUE(third->write_all("c\n"));
  EXPECT_EQ(read_line(*third), "c!");
  third->close();
  EXPECT_EQ(read_line(*second), "unread!");
  server.join();
}

// A reply written just before the server closes reaches the client whole:
// closing must not throw away what the client has not read yet.
TEST(Pipe, ReplyOutlivesTheServersHandles) {
  const std::string me = current_user_sid();
  auto inst = PipeInstance::create({}, kName, system_and(me));
  ASSERT_TRUE(inst) << inst.error().text();
  const std::string reply(100000, 'r');  // more than the pipe's buffer
  std::thread server([&] {
    auto conn = inst->connect();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->write_all(reply));
    conn->close();
    auto gone = std::move(*inst);
  });
  auto client = open_pipe({}, kName, me);
  ASSERT_TRUE(client) << client.error().text();
  std::string got;
  char buf[4096];
  while (true) {
    auto n = client->read_some(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().text();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  server.join();
  EXPECT_EQ(got, reply);
}

// The client trusts only a server of the account it names; the refusal says
// who serves instead, and the server is sent nothing.
TEST(Pipe, ClientRefusesAServerOfAnotherAccount) {
  const std::string me = current_user_sid();
  ASSERT_NE(me, kLocalSystemSid) << "the test must not run as LocalSystem";
  auto inst = PipeInstance::create({}, kName, system_and(me));
  ASSERT_TRUE(inst);
  std::string received;
  std::thread server([&] {
    // The refused client may be gone before the server takes it (232).
    auto conn = inst->connect();
    if (conn) received = read_line(*conn);
  });
  std::optional<std::string> foreign;
  auto client = open_pipe({}, kName, kLocalSystemSid, &foreign);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().code, kErrorAccessDenied);
  EXPECT_EQ(foreign, me);
  server.join();
  EXPECT_EQ(received, "");
}

// Reads give up at the deadline (1460) or at a stop (995) without losing
// what the server writes afterwards.
TEST(Pipe, ReadsGiveUpAtDeadlineOrStopAndLoseNothing) {
  const std::string me = current_user_sid();
  auto inst = PipeInstance::create({}, kName, system_and(me));
  ASSERT_TRUE(inst);
  std::optional<PipeStream> served;
  std::thread server([&] {
    auto conn = inst->connect();
    ASSERT_TRUE(conn);
    served = std::move(*conn);
  });
  auto client = open_pipe({}, kName, me);
  ASSERT_TRUE(client) << client.error().text();
  server.join();
  ASSERT_TRUE(served);
  char buf[16];
  const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  EXPECT_EQ(client->read_some_until(buf, sizeof buf, soon, {}).error().code, kErrorTimeout);

  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  const auto later = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  EXPECT_EQ(client->read_some_until(buf, sizeof buf, later, stop.get_token()).error().code, kErrorOperationAborted);
  stopper.join();
  EXPECT_EQ(client->read_some_until(buf, sizeof buf, later, stop.get_token()).error().code, kErrorOperationAborted);

  ASSERT_TRUE(served->write_all("late\n"));
  EXPECT_EQ(read_line(*client), "late");
}

// Only the descriptor's users may open the pipe.
TEST(Pipe, RefusedCallerGetsAccessDenied) {
  if (testing::under_wine()) GTEST_SKIP() << "Wine does not check a named pipe's access list on open";
  auto inst = PipeInstance::create({}, kName, *parse_sddl("D:P(A;;GA;;;SY)"));
  ASSERT_TRUE(inst);
  EXPECT_EQ(open_pipe({}, kName, current_user_sid()).error().code, kErrorAccessDenied);
}

}  // namespace
}  // namespace tovan::platform

#endif

