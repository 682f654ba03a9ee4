/*
 * Feeds raw request bytes to HelperService and compares its answers byte for byte. The protocol
 * tests go through exchange, which serves one end of a socket pair and collects the output until
 * the connection ends; the last two run serve_pipe in a thread and connect through the named pipe.
 * The others call the control handler, service_main or a single pipe cycle and read what the fakes
 * recorded. One service and one core live through a whole test, so a core started by one exchange
 * is still running in the next.
 */
#include <sys/socket.h>

#include <optional>
#include <thread>

#include "config_cases.hpp"
#include "core_fixture.hpp"
#include "tovan/helper/registry_ops.hpp"
#include "tovan/helper/service.hpp"
#include "tovan/platform/sid.hpp"

namespace tovan::helper {
namespace {

using testing::core_config;
using testing::free_port;
using testing::kNodes;

// Key order, spacing and the closing line feed all count, since replies are compared as plain
// text.
const std::string kBad = R"({"ok":false,"error":"bad request","proto":1,"running":false})"
                         "\n";
const std::string kStatusOff = R"({"ok":true,"proto":1,"running":false})"
                               "\n";
const std::string kStatusOn = R"({"ok":true,"proto":1,"running":true})"
                              "\n";

class PipeService : public ::testing::Test {
 protected:
  // The order matters: core takes its folders and digest from cw, and service is built on world,
  // core and err, so it comes last.
  testing::HelperWorld world;
  testing::CoreWorld cw;
  CoreLauncher core{cw.folders(), cw.digest};
  std::ostringstream err;
  // Codes the service passes to its end callback. Collecting them shows that it asked to end, and
  // how often, while the test goes on.
  std::vector<int> ended;
  HelperService service{world.ctx, world.services, core, [this](int code) { ended.push_back(code); }, err};

  // Runs after a failed ASSERT as well, so a core started by a test that stopped early is ended
  // too.
  void TearDown() override { core.kill_core(); }

  // Sends `input` on one connection and closes the sending side; returns
  // every byte the service wrote until it ended the connection.
  std::string exchange(const std::string& input) {
    int fds[2];
    // A start request launches the core during the exchange. Without SOCK_CLOEXEC the core could
    // inherit these descriptors and hold the connection open, and the receiver would wait for an
    // end that does not come.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    platform::PipeStream client{platform::FileHandle(fds[1])};
    // Sending and receiving need threads of their own because socket buffers are small next to an
    // 8 MiB request or 6000 replies. In a single thread both sides could block, each waiting for
    // the other to read.
    std::thread sender([&] {
      (void)client.write_all(input);
      // Closes just the sending half: the service sees the end of input, which the cut-off cases
      // rely on, while its replies can still be read.
      client.shutdown_write();
    });
    std::string output;
    std::thread receiver([&] {
      char buf[4096];
      while (true) {
        // Zero is the end of the connection and a negative result an error such as a reset. Both
        // end the loop, and what arrived before is kept. The descriptor belongs to client, which
        // therefore has to outlive this thread.
        ssize_t n = ::recv(fds[1], buf, sizeof buf, 0);
        if (n <= 0) break;
        output.append(buf, static_cast<std::size_t>(n));
      }
    });
    {
      // The inner scope releases the service's end before the joins; while a descriptor for it
      // stayed open, the receiver could wait forever.
      platform::PipeStream server{platform::FileHandle(fds[0])};
      auto reader = server.duplicate();
      auto writer = server.duplicate();
      server.close();
      service.serve_connection(*reader, *writer);
    }
    sender.join();
    receiver.join();
    return output;
  }
};

// Makes a valid request of exactly total bytes, not counting the line end. The fixed text takes 22
// + 2 = 24 bytes, so total must be at least 24 or the unsigned subtraction wraps around.
std::string padded_status(std::size_t total) {
  std::string head = R"({"op":"status","pad":")";
  std::string tail = "\"}";
  return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

std::string repeated(const std::string& s, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += s;
  return out;
}

// The outer object is a level too: 126 arrays make 127 levels, which pass, and 127 arrays make
// 128, which do not.
std::string nested(std::size_t arrays) {
  return R"({"op":"status","x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
}

TEST_F(PipeService, Framing) {
  struct Case {
    const char* what;
    std::string in, out;
  };
  // An empty result means the connection ended without an answer; kBad means one line was refused
  // and reading went on. The limit of 8 × 1024 × 1024 = 8388608 bytes applies to each line without
  // its line end, so two lines of 5000000 bytes pass together. A stop with no core running is
  // answered like a status.
  const Case cases[] = {
      {"line feed", "{\"op\":\"status\"}\n", kStatusOff},
      {"carriage return and line feed", "{\"op\":\"status\"}\r\n", kStatusOff},
      {"a second carriage return is a blank", "{\"op\":\"status\"}\r\r\n", kStatusOff},
      {"repeated key deeper down", "{\"op\":\"status\",\"a\":{\"b\":1,\"b\":1}}\n", kBad},
      {"cut off by the end of input", "{\"op\":\"status\"}", kStatusOff},
      {"empty line, then more", "\n{\"op\":\"status\"}\n", kBad + kStatusOff},
      {"two requests", "{\"op\":\"status\"}\n{\"op\":\"stop\"}\n", kStatusOff + kStatusOff},
      {"blanks around", " \t{ \"op\" : \"status\" } \t\n", kStatusOff},
      {"text after the object", "{\"op\":\"status\"}x\n{\"op\":\"status\"}\n", kBad + kStatusOff},
      {"repeated key", "{\"op\":\"status\",\"op\":\"status\"}\n", kBad},
      {"repeated extra key", "{\"op\":\"status\",\"a\":1,\"a\":2}\n", kBad},
      {"unknown op", "{\"op\":\"restart\"}\n", kBad},
      {"op case", "{\"op\":\"Status\"}\n", kBad},
      {"no op", "{\"config\":\"x\"}\n", kBad},
      {"op not text", "{\"op\":1}\n", kBad},
      {"start without provider", "{\"op\":\"start\",\"config\":\"x\"}\n", kBad},
      {"start with a number", "{\"op\":\"start\",\"config\":\"x\",\"provider\":1}\n", kBad},
      {"extra keys ignored", "{\"op\":\"status\",\"config\":\"x\",\"n\":[1,{}]}\n", kStatusOff},
      {"array form", "[\"status\"]\n", kBad},
      {"not JSON", "hello\n", kBad},
      {"127 levels", nested(126) + "\n", kStatusOff},
      {"128 levels", nested(127) + "\n", kBad},
      {"invalid UTF-8 ends the connection", "{\"op\":\"status\",\"x\":\"\xff\"}\n{\"op\":\"status\"}\n", ""},
      {"invalid UTF-8 in a later line", "{\"op\":\"status\"}\n\xc0\xaf\n{\"op\":\"status\"}\n", kStatusOff},
      {"non-ASCII text is fine", "{\"op\":\"status\",\"x\":\"澜栈\"}\n", kStatusOff},
      {"exactly 8 MiB", padded_status(8388608) + "\n", kStatusOff},
      {"8 MiB and CR LF", padded_status(8388608) + "\r\n", kStatusOff},
      {"one byte more", padded_status(8388609) + "\n{\"op\":\"status\"}\n", ""},
      {"one byte more, cut off", padded_status(8388609), ""},
      {"many short lines", repeated("{\"op\":\"status\"}\n", 6000), repeated(kStatusOff, 6000)},
      {"two long lines, longer together than the longest one",
       padded_status(5000000) + "\n" + padded_status(5000000) + "\r\n", repeated(kStatusOff, 2)},
      {"a long line between short ones",
       "{\"op\":\"status\"}\n" + padded_status(300000) + "\n{\"op\":\"stop\"}\n", repeated(kStatusOff, 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange(c.in), c.out) << c.what;
}

// Wherever a sequence lies among the ASCII bytes around it, a bad one ends
// the connection and a good one is read.
TEST_F(PipeService, Utf8IsCheckedAtEveryOffset) {
  // In order: a byte that UTF-8 does not use, an overlong form, a surrogate, a three-byte sequence
  // cut short, and a value above U+10FFFF.
  const std::string bad[] = {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe6\xbe", "\xf4\x90\x80\x80"};
  // Paddings from 0 to 16 put the sequence at every offset modulo 8 and 16, so a reader that skips
  // ASCII in blocks of such a size is tested at the block edges too.
  for (std::size_t pad = 0; pad < 17; ++pad) {
    const std::string head = R"({"op":"status","x":")" + std::string(pad, 'x');
    for (const auto& b : bad) EXPECT_EQ(exchange(head + b + "\"}\n"), "") << pad << " " << &b - bad;
    // A three-byte character followed directly by a four-byte one. The first starts with the same
    // two bytes as the cut-off sequence above, so it is the third byte that decides.
    EXPECT_EQ(exchange(head + "\xe6\xbe\x9c\xf0\x9f\x98\x80\"}\n"), kStatusOff) << pad;
  }
}

TEST_F(PipeService, ReplyBytesPerOperation) {
  const std::string ping_line = "{\"op\":\"ping\"}\n";
  EXPECT_EQ(exchange(ping_line), R"({"ok":true,"proto":1,"core_sha256":")" + cw.digest + R"(","running":false})" "\n");

  int port = free_port();
  // The configuration travels as text inside the request. It has line feeds of its own, which dump
  // escapes, so the request stays on one line.
  nlohmann::json start{{"op", "start"}, {"config", core_config(port)}, {"provider", kNodes}};
  EXPECT_EQ(exchange(start.dump() + "\n"), kStatusOn);
  EXPECT_EQ(exchange("{\"op\":\"status\"}\n"), kStatusOn);
  // Rewriting the node file never reports the core, even while it runs.
  nlohmann::json provider{{"op", "write_provider"}, {"provider", "{}"}, {"config", "ignored"}};
  EXPECT_EQ(exchange(provider.dump() + "\n"), kStatusOff);
  EXPECT_EQ(testing::slurp(cw.run_dir / "nodes.yaml"), "{}");
  // The core is still up, although the reply to write_provider said false.
  EXPECT_EQ(exchange(ping_line), R"({"ok":true,"proto":1,"core_sha256":")" + cw.digest + R"(","running":true})" "\n");
  // Both lines go over one connection, and the status is answered after the stop has taken effect.
  EXPECT_EQ(exchange("{\"op\":\"stop\"}\n{\"op\":\"status\"}\n"), kStatusOff + kStatusOff);

  nlohmann::json open_lan = nlohmann::json::parse(core_config(port));
  open_lan["allow-lan"] = true;
  nlohmann::json refused{{"op", "start"}, {"config", open_lan.dump()}, {"provider", kNodes}};
  EXPECT_EQ(exchange(refused.dump() + "\n"),
            R"({"ok":false,"error":"config rejected: allow-lan must be false","proto":1,"running":false})" "\n");

  std::filesystem::remove(cw.exe_dir / "tovan-core");
  // Without the core's file a ping still succeeds and just leaves out core_sha256, even though
  // earlier pings reported a digest.
  EXPECT_EQ(exchange(ping_line), R"({"ok":true,"proto":1,"running":false})" "\n");
}

// Each unsafe configuration of the shared table, sent as a start, is
// answered with the check's message, and no core starts.
TEST_F(PipeService, UnsafeConfigurationsAreRefusedOverThePipe) {
  const auto refused = testing::refused_configs(nlohmann::json::parse(core_config(free_port())));
  // Keeps the loop below from passing on an empty or badly shrunken table.
  ASSERT_GT(refused.size(), 40u);
  for (const auto& c : refused) {
    const nlohmann::json start{{"op", "start"}, {"config", c.config}, {"provider", kNodes}};
    // The message goes through dump so that quotes in it are escaped as they are in the reply.
    const std::string want = R"({"ok":false,"error":)" + nlohmann::json(c.error).dump() + R"(,"proto":1,"running":false})";
    EXPECT_EQ(exchange(start.dump() + "\n"), want + "\n") << c.what;
  }
  EXPECT_FALSE(core.core_running());
}

TEST(WriteResponse, EscapesExactly) {
  Response r = error_response("q\"b\\n\nr\rt\tb\bf\f\x01\x1f/澜");
  std::string out;
  write_response(out, r);
  EXPECT_EQ(out, R"({"ok":false,"error":"q\"b\\n\nr\rt\tb\bf\f\u0001\u001f/澜","proto":1,"running":false})");
}

TEST_F(PipeService, ControlHandler) {
  EXPECT_EQ(service.handle_service_control(platform::kServiceControlInterrogate, 0), 0u);
  EXPECT_EQ(service.handle_service_control(200, 0), platform::kErrorCallNotImplemented);
  EXPECT_EQ(service.handle_service_control(2, 0), platform::kErrorCallNotImplemented);  // pause
  // Neither an interrogation nor a refused control ends the service.
  EXPECT_TRUE(ended.empty());

  ASSERT_TRUE(core.launch_core(core_config(free_port()), kNodes));
  // The core is a separate process, so a shutdown has to end it as well as the service.
  service.handle_service_control(platform::kServiceControlShutdown, 0);
  EXPECT_FALSE(core.core_running());
  // Exactly one call, with code 0.
  EXPECT_EQ(ended, std::vector<int>{0});
  // Before the handler was registered there is nobody to report to.
  EXPECT_TRUE(world.services.reported.empty());
}

TEST_F(PipeService, ServiceStopsWithCodeOneWithoutAValidOwner) {
  // The first round has no owner in the registry at all; the second stores one that fails the SID
  // text check.
  for (const char* owner : {"", "S-1-5-x"}) {
    // The fake keeps adding reports, so the first round's have to go before counting to two again.
    world.services.reported.clear();
    if (*owner) {
      ASSERT_TRUE(world.registry.create_key(platform::Hive::LocalMachine, kHelperKey));
      ASSERT_TRUE(reg_set_string(world.registry, kHelperKey, kOwnerSidValue, owner));
    }
    service.service_main();
    ASSERT_EQ(world.services.reported.size(), 2u) << owner;
    EXPECT_EQ(world.services.reported[0].state, platform::ServiceState::Running);
    EXPECT_EQ(world.services.reported[0].controls_accepted,
              platform::kServiceAcceptStop | platform::kServiceAcceptShutdown);
    EXPECT_EQ(world.services.reported[1].state, platform::ServiceState::Stopped);
    EXPECT_EQ(world.services.reported[1].win32_exit_code, 1u);
  }
  // A stop after the start reports stopped with code 0.
  service.handle_service_control(platform::kServiceControlStop, 0);
  // service_main has registered the handler by now, so this stop is reported, unlike the shutdown
  // in the ControlHandler test.
  EXPECT_EQ(world.services.reported.back().state, platform::ServiceState::Stopped);
  EXPECT_EQ(world.services.reported.back().win32_exit_code, 0u);
}

TEST_F(PipeService, OwnerThatIsNoSidFailsEveryCycleOnceASecond) {
  ASSERT_TRUE(world.registry.create_key(platform::Hive::LocalMachine, kHelperKey));
  // The bare prefix passes the text check, so service_main goes on to serve, and the failure comes
  // later, when the pipe's security descriptor is built.
  ASSERT_TRUE(reg_set_string(world.registry, kHelperKey, kOwnerSidValue, "S-1-"));
  int cycles = 0;
  // Ends an otherwise endless loop: the counter reads 0, 1 and 2 for three cycles, and 3 stops it.
  service.keep_serving = [&] { return cycles++ < 3; };
  service.service_main();
  EXPECT_EQ(err.str(), "pipe: bad security descriptor (1337)\n"
                           "pipe: bad security descriptor (1337)\n"
                           "pipe: bad security descriptor (1337)\n");
  // Three pauses of one second each, recorded by the virtual clock rather than waited for.
  EXPECT_EQ(world.clock.blocking_sleeps(), std::vector<std::chrono::milliseconds>(3, std::chrono::seconds(1)));
}

TEST_F(PipeService, PipeNameOwnedByAnotherServerFailsTheCycle) {
  // Holds the pipe name until the test ends, so it has to stay alive across the cycle below.
  auto other = platform::PipeInstance::create(world.root.path, kPipeName,
                                              *platform::parse_sddl("D:P(A;;GA;;;SY)"));
  ASSERT_TRUE(other);
  EXPECT_FALSE(service.serve_pipe_cycle(platform::current_user_sid()));
  EXPECT_EQ(err.str(), "pipe: CreateNamedPipeW failed (5)\n");
}

TEST_F(PipeService, RefusedRegistrationReportsNothing) {
  world.services.refuse_handler_registration = true;
  service.service_main();
  EXPECT_TRUE(world.services.reported.empty());
}

// Over the real pipe: one client at a time, and bad lines never stop the service.
TEST_F(PipeService, KeepsServingAfterBadLines) {
  const std::string owner = platform::current_user_sid();
  std::atomic<int> cycles{0};
  // Four cycles for the four send calls below, after which the server thread ends and can be
  // joined. Another send needs a higher limit.
  service.keep_serving = [&] { return cycles++ < 4; };
  std::thread server([&] { service.serve_pipe(owner); });
  auto send = [&](const std::string& bytes) {
    // The server thread may not have made the pipe yet, or may be busy with the last client, so
    // opening is tried up to 400 times, 5 ms apart, about two seconds in all.
    for (int i = 0; i < 400; ++i) {
      auto conn = platform::open_pipe(world.root.path, kPipeName, platform::current_user_sid());
      if (!conn) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      (void)conn->write_all(bytes);
      conn->shutdown_write();
      std::string out;
      char buf[256];
      while (auto n = conn->read_some(buf, sizeof buf)) {
        if (*n == 0) break;
        out.append(buf, *n);
      }
      return out;
    }
    // Differs from an empty reply, which is a valid result here, so a pipe that cannot be opened
    // fails the comparison.
    return std::string("<no pipe>");
  };
  EXPECT_EQ(send("\xff\n"), "");
  EXPECT_EQ(send("{\"op\":\"status\"\n"), kBad);
  EXPECT_EQ(send(padded_status(8388609) + "\n"), "");
  EXPECT_EQ(send("{\"op\":\"status\"}\n"), kStatusOff);
  server.join();
}

// The app opens the pipe once per request, the next one as soon as it has
// its reply: the pipe must be there for it at once, never missing or busy.
TEST_F(PipeService, AClientThatOpensAgainAtOnceIsServedAtOnce) {
  const std::string owner = platform::current_user_sid();
  constexpr int kRounds = 50;
  std::atomic<int> served{0};
  // One cycle for each round, so the server thread ends by itself after the last client.
  service.keep_serving = [&] { return served++ < kRounds; };
  std::thread server([&] { service.serve_pipe(owner); });
  std::optional<platform::PipeStream> conn;
  // Waiting is allowed just for the first opening, while the server thread starts up.
  for (int i = 0; i < 400 && !conn; ++i) {
    if (auto first = platform::open_pipe(world.root.path, kPipeName, owner)) conn = std::move(*first);
    else std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(conn) << "the pipe never came up";
  for (int round = 0; round < kRounds; ++round) {
    if (round > 0) {
      // A single attempt without a retry: a gap between two pipe instances would fail the round
      // here.
      auto again = platform::open_pipe(world.root.path, kPipeName, owner);
      ASSERT_TRUE(again) << "round " << round << ": " << again.error().code;
      conn = std::move(*again);
    }
    ASSERT_TRUE(conn->write_all("{\"op\":\"status\"}\n"));
    std::string reply;
    char c;
    // Reads up to the line feed and not to the end of the connection, so the next opening can come
    // while the service is still finishing this one.
    while (reply.empty() || reply.back() != '\n') {
      auto n = conn->read_some(&c, 1);
      ASSERT_TRUE(n && *n == 1) << "round " << round;
      reply += c;
    }
    EXPECT_EQ(reply, kStatusOff) << "round " << round;
    conn->close();
  }
  server.join();
}

}  // namespace
}  // namespace tovan::helper
