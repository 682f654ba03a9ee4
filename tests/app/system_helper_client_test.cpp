// The pipe client against an in-process pipe server, the service manager
// calls against the in-memory manager, and the elevated launch.

#include <sys/wait.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"
#include "../support/temp_dir.hpp"
#include "../support/recording_log.hpp"
#include "tovan/app/helper/helper_client.hpp"
#include "tovan/platform/pipe.hpp"
#include "tovan/platform/sddl.hpp"
#include "tovan/platform/service_manager_fake.hpp"
#include "tovan/platform/sid.hpp"

namespace tovan::app {
namespace {

using namespace std::chrono_literals;
using platform::PipeStream;

// One pipe instance of the helper's name, serving one client with a
// scripted behaviour on a thread of its own.
class PipeServer {
 public:
  using Behaviour = std::function<void(PipeStream&)>;

  // The descriptor gives the system account full access and the current user read and write. The
  // pipe is created here and not on the thread, so a client can connect as soon as the constructor
  // is done.
  PipeServer(const std::filesystem::path& root, Behaviour behaviour) {
    auto sd = platform::parse_sddl("D:P(A;;GA;;;SY)(A;;GRGW;;;" + platform::current_user_sid() + ")");
    auto inst = platform::PipeInstance::create(root, kHelperPipeName, *sd);
    if (!inst) throw std::runtime_error("pipe: " + inst.error().text());
    // The instance moves into the thread. The connection is a local of that thread and ends when
    // the behaviour returns, so returning early is how a script hangs up.
    thread_ = std::thread([inst = std::move(*inst), behaviour = std::move(behaviour)]() mutable {
      auto conn = inst.connect();
      if (conn) behaviour(*conn);
    });
  }
  // Waits for the behaviour to finish. A test can therefore read what the behaviour stored once
  // the server is out of scope.
  ~PipeServer() { thread_.join(); }

 private:
  std::thread thread_;
};

// The request line the server got, up to its line feed.
std::string read_line(PipeStream& conn) {
  // Reads one byte at a time so that nothing after the line feed is taken. The feed is kept in the
  // result, and an early end or an error gives what had arrived by then.
  std::string line;
  char c;
  while (true) {
    auto n = conn.read_some(&c, 1);
    if (!n || *n == 0) return line;
    line += c;
    if (c == '\n') return line;
  }
}
// Holds the connection until the client closes its end.
void drain(PipeStream& conn) {
  char buf[4096];
  while (true) {
    auto n = conn.read_some(buf, sizeof buf);
    if (!n || *n == 0) return;
  }
}

class PipeClient : public ::testing::Test {
 protected:
  // Root counts as the system account here, and that is the account the client expects behind the
  // pipe.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper's pipe is served as root";
  }
  // The default token belongs to no stop source, so such a call can end by a reply, an error or
  // the limit.
  tl::expected<Response, PipeError> call(const Request& r, std::chrono::milliseconds limit = 5s,
                                         std::stop_token stop = {}) {
    return client.call(r, limit, stop);
  }

  // The client is built from the three members above it, so they must stay declared first.
  testing::TempDir root;
  platform::MemoryServiceManager services;
  platform::SpawnElevation elevation;
  SystemHelperClient client{root.path, services, elevation};
};

TEST_F(PipeClient, RepliesAreReadOneLineAtATime) {
  struct Case {
    const char* name;
    std::string reply;  // written, then the server closes
    // When false, the server keeps the connection open after the reply. The client must then
    // return at the line feed and cannot lean on the end of the stream.
    bool close_after;
    tl::expected<Response, PipeError> expected;
  };
  // What a reply leaves out keeps its default: no error here, and proto 0 in the refusal below.
  const Response ok{true, std::nullopt, 1, std::string("ab"), false};
  const std::vector<Case> cases = {
      {"one line", R"({"ok":true,"proto":1,"core_sha256":"ab"})" "\n", false, ok},
      {"line and close", R"({"ok":true,"proto":1,"core_sha256":"ab"})" "\n", true, ok},
      {"no line feed, then the end", R"({"ok":true,"proto":1,"core_sha256":"ab"})", true, ok},
      {"only the first line counts", R"({"ok":true,"proto":1,"core_sha256":"ab"})" "\n{\"ok\":false}\n", false, ok},
      {"refusal", R"({"ok":false,"error":"core missing"})" "\n", false,
       Response{false, std::string("core missing"), 0, std::nullopt, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Outlives the block below, whose end joins the server thread, so the comparison after it does
    // not race with the write.
    std::string got;
    {
      PipeServer server(root.path, [&](PipeStream& conn) {
        got = read_line(conn);
        (void)conn.write_all(c.reply);
        if (!c.close_after) drain(conn);
      });
      EXPECT_EQ(call(request::Start{"config: 1", "nodes"}), c.expected);
    }
    // The server must have received exactly the line that helper_request_line builds, with its
    // line feed.
    EXPECT_EQ(got, helper_request_line(request::Start{"config: 1", "nodes"}));
  }
}

TEST_F(PipeClient, BrokenRepliesFailWithoutHanging) {
  struct Case {
    const char* name;
    std::function<void(PipeStream&)> behaviour;
    // Short where the timeout is the expected end. The others get seconds, so that the failure has
    // to come from the reply itself.
    std::chrono::milliseconds limit;
    // Empty where the reply was at fault and no system call failed.
    std::optional<std::int32_t> code;
    // An empty text is found in any message, so those rows check the code alone.
    std::string text_has;
  };
  // One byte over the bound and without a line feed, so the length is what has to end the read.
  // The expected message puts the bound at 65536, which makes this 65537 blanks.
  const std::string huge(kMaxHelperReply + 1, ' ');
  const std::vector<Case> cases = {
      {"greets and says nothing", [](PipeStream& c) { drain(c); }, 200ms, 1460, "timeout"},
      {"stops mid-line and waits",
       [](PipeStream& c) {
         (void)read_line(c);
         (void)c.write_all(R"({"ok":tr)");
         // Keeps the half line open. Returning here would close the connection and turn this into
         // the next case.
         drain(c);
       },
       200ms, 1460, "timeout"},
      {"stops mid-line and closes",
       [](PipeStream& c) {
         (void)read_line(c);
         (void)c.write_all(R"({"ok":tr)");
       },
       5s, std::nullopt, ""},
      {"closes without answering", [](PipeStream& c) { (void)read_line(c); }, 5s, std::nullopt, ""},
      {"not JSON",
       [](PipeStream& c) {
         (void)read_line(c);
         (void)c.write_all("hello\n");
       },
       5s, std::nullopt, ""},
      {"not UTF-8",
       [](PipeStream& c) {
         (void)read_line(c);
         (void)c.write_all("{\"ok\":false,\"error\":\"\xff\"}\n");
       },
       5s, std::nullopt, ""},
      {"over-long reply",
       [&](PipeStream& c) {
         (void)read_line(c);
         (void)c.write_all(huge);
         drain(c);
       },
       30s, std::nullopt, "reply longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipeServer server(root.path, c.behaviour);
    auto reply = call(request::Ping{}, c.limit);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, c.code) << reply.error().text;
    EXPECT_NE(reply.error().text.find(c.text_has), std::string::npos) << reply.error().text;
  }
}

TEST_F(PipeClient, AbsentAndBusyPipesFailAtOnceWithTheirCodes) {
  // No server exists yet, so the pipe is absent and the code is 2.
  EXPECT_EQ(call(request::Ping{}).error().code, 2);

  PipeServer server(root.path, [](PipeStream& c) { drain(c); });
  // Takes the single instance, so the next client finds the pipe there but busy and gets 231
  // instead of 2.
  auto held = platform::open_pipe(root.path, kHelperPipeName);
  ASSERT_TRUE(held);
  EXPECT_EQ(call(request::Ping{}).error().code, 231);
  // Ends the server's drain, so that its thread can be joined.
  held->close();
}

TEST_F(PipeClient, StopEndsAWaitForAReply) {
  PipeServer server(root.path, [](PipeStream& c) { drain(c); });
  std::stop_source stop;
  tl::expected<Response, PipeError> reply;
  // With a limit of 600 seconds, a quick end has to come from the stop.
  std::thread caller([&] { reply = call(request::Ping{}, 600s, stop.get_token()); });
  // Nothing waits for the call to begin, so the stop may come before it or during its wait. Both
  // must give 995.
  stop.request_stop();
  // Joined before reply is read, because the thread writes it.
  caller.join();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, 995);
}

// A pipe of the helper's name served by another account gets nothing.
TEST_F(PipeClient, PipeServedByAnotherAccountIsRefusedBeforeSending) {
  const auto path = platform::pipe_socket_path(root.path, kHelperPipeName);
  std::filesystem::create_directories(path.parent_path());
  // The temporary root and the socket's folder are opened up so that uid 1000 can reach the folder
  // and create its socket there.
  std::filesystem::permissions(root.path, std::filesystem::perms(0755));
  std::filesystem::permissions(path.parent_path(), std::filesystem::perms(0777));
  // Carries one byte from the child once it listens, so the client does not call too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const auto received = root.path / "received";
  const pid_t pid = ::fork();
  // Leaves by _exit on every path, so the child does not run the test's destructors and delete the
  // shared folder. 90 and 91 mark a failed setup, 0 means no bytes came and 1 means some did.
  if (pid == 0) {  // a server posing as the helper, as uid 1000
    // The group goes first, since after giving up uid 0 the process may no longer change it.
    if (::setresgid(1000, 1000, 1000) != 0 || ::setresuid(1000, 1000, 1000) != 0) _exit(90);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 1) != 0) _exit(91);
    ::chmod(path.c_str(), 0777);
    (void)!::write(ready[1], "r", 1);
    int c = ::accept(s, nullptr, nullptr);
    // Plays the opening byte of a real server, so the client gets past the connect and has to
    // refuse because of the account.
    const char greeting = 1;
    (void)!::send(c, &greeting, 1, MSG_NOSIGNAL);
    char buf[256];
    // Counts until the client closes its end, so bytes sent late are noticed too.
    ssize_t total = 0, n;
    while ((n = ::read(c, buf, sizeof buf)) > 0) total += n;
    _exit(total == 0 ? 0 : 1);
  }
  ::close(ready[1]);
  char r;
  // The parent has closed its writing end, so a child that died during setup gives 0 here and
  // fails the test instead of blocking it.
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  ::close(ready[0]);
  auto reply = call(request::Ping{});
  // The child is collected before the assertions, so a failed one leaves no process behind.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, 5);
  EXPECT_EQ(reply.error().text, "the helper pipe is served by S-1-5-21-0-0-0-1000, not by the helper service");
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the posing server received bytes";
}

// The account the client trusts is the one it was given, and no other: a
// client told that the service runs as a user refuses the root-served pipe.
TEST_F(PipeClient, OnlyTheGivenServiceAccountIsTrusted) {
  std::string got;  // what the server read, if it saw a connection at all
  // The last argument replaces the expected service account with the one of uid 1000, while the
  // server still runs as root.
  SystemHelperClient as_user{root.path, services, elevation, platform::process_log_sink(),
                             platform::sid_for_uid(1000)};
  tl::expected<Response, PipeError> reply;
  {
    // If the client hangs up without sending, read_line returns an empty text and got stays empty.
    PipeServer server(root.path, [&](PipeStream& conn) { got = read_line(conn); });
    reply = as_user.call(request::Ping{}, 5s, {});
  }
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, 5);
  EXPECT_EQ(reply.error().text, "the helper pipe is served by S-1-5-18, not by the helper service");
  EXPECT_EQ(got, "") << "the refused server received bytes";
}

TEST(HelperService, StateAsTheServiceManagerReportsIt) {
  using S = HelperServiceState;
  using platform::ServiceState;
  // These tests talk to the service manager alone, so the launcher is unused and the pipe root
  // below need not exist.
  platform::SpawnElevation elevation;
  struct Case {
    std::optional<ServiceState> state;  // none: not installed
    const char* fail;                   // an injected failure, or ""
    S expected;
  };
  // The last three rows fail one manager call each while the service runs. The answer must be
  // Unknown, so a failed question is not taken for a missing or stopped service.
  const Case cases[] = {
      {std::nullopt, "", S::NotInstalled},        {ServiceState::Stopped, "", S::Stopped},
      {ServiceState::StopPending, "", S::StopPending}, {ServiceState::StartPending, "", S::StartPending},
      {ServiceState::Running, "", S::Running},     {ServiceState::Paused, "", S::Other},
      {ServiceState::Running, "connect", S::Unknown}, {ServiceState::Running, "open", S::Unknown},
      {ServiceState::Running, "query_status", S::Unknown},
  };
  for (const auto& c : cases) {
    platform::MemoryServiceManager services;
    // Indexing adds the service to the fake manager, so a row without a state leaves it not
    // installed.
    if (c.state) services.services["tovanhelper"].status.state = *c.state;
    // Looks at the first character, so "" injects nothing.
    if (*c.fail) services.fail_once[c.fail] = platform::OsError{5};
    SystemHelperClient client("/nonexistent", services, elevation);
    EXPECT_EQ(client.query_service(), c.expected) << text_of(c.expected);
  }
}

TEST(HelperService, StartSucceedsWhenStartedOrAlreadyRunning) {
  platform::SpawnElevation elevation;
  platform::MemoryServiceManager services;
  testing::RecordingLog log;
  SystemHelperClient client("/nonexistent", services, elevation, log);
  // Nothing is installed yet, so the start fails with 1060 and logs it.
  EXPECT_FALSE(client.start_service());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR helper start: StartServiceW error 1060"});

  services.services["tovanhelper"].status.state = platform::ServiceState::Stopped;
  EXPECT_TRUE(client.start_service());
  EXPECT_TRUE(client.start_service());  // already running: 1056
  // The service is still running, yet this counts as a failure: of the start errors, 1056 passes
  // as success and 5 does not.
  services.fail_once["start"] = platform::OsError{5};
  EXPECT_FALSE(client.start_service());
  EXPECT_EQ(log.lines().back(), "ERROR helper start: StartServiceW error 5");
  services.fail_once["connect"] = platform::OsError{5};
  // Taken before the call, so an added line would show as a higher count.
  const auto before = log.lines().size();
  EXPECT_FALSE(client.start_service());
  EXPECT_EQ(log.lines().size(), before);  // no manager: nothing logged
}

// Launches nothing and reports a cancelled prompt, as if the user had said no.
struct DecliningElevation final : platform::Elevation {
  tl::expected<platform::ChildProcess, platform::OsError> launch(const std::string&,
                                                                 const std::vector<std::string>&) override {
    return tl::unexpected(platform::OsError{platform::kErrorCancelled});
  }
};

TEST(HelperInstall, OutcomesOfTheElevatedLaunch) {
  testing::TempDir dir;
  const auto script = dir.path / "tovan-helper";
  // The script writes its arguments to a file beside itself and exits with 5 unless the variable
  // says otherwise. That shows both what was passed and that the exit code comes back.
  testing::spit(script, "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/args\"\nexit ${TOVAN_TEST_EXIT:-5}\n");
  // Without the execute bit the launch itself would fail and no exit code would come back.
  std::filesystem::permissions(script, std::filesystem::perms(0755));
  platform::MemoryServiceManager services;
  platform::SpawnElevation elevation;
  SystemHelperClient client("/nonexistent", services, elevation);

  auto failed = client.install_elevated(script.string());
  // The launch worked but the program did not, so the outcome carries its exit code.
  EXPECT_EQ(failed, tl::unexpected(HelperLaunchOutcome{helper_launch::Exit{5}}));
  // The owner is the account that runs the client, handed on because the elevated program may run
  // as another one. The line feed comes from echo.
  EXPECT_EQ(testing::slurp(dir.path / "args"), "install --owner-sid " + platform::current_user_sid() + "\n");

  auto missing = client.install_elevated((dir.path / "absent").string());
  // A program that never started has no exit code, so the outcome carries the launch error as
  // text.
  EXPECT_EQ(missing, tl::unexpected(HelperLaunchOutcome{helper_launch::Other{"ShellExecuteExW error 2"}}));

  DecliningElevation declining;
  SystemHelperClient refused("/nonexistent", services, declining);
  // The same script as above, so only the launcher makes the difference. A cancelled prompt has an
  // outcome of its own and is not reported as Other with a number.
  EXPECT_EQ(refused.install_elevated(script.string()), tl::unexpected(HelperLaunchOutcome{helper_launch::Declined{}}));

  // Exit code 0 is what turns the same call into a success.
  testing::spit(script, "#!/bin/sh\nexit 0\n");
  EXPECT_TRUE(client.install_elevated(script.string()));
}

}  // namespace
}  // namespace tovan::app
