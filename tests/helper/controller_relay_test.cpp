// The controller the application calls is the helper's relay: the core's
// own controller is a socket only the helper reaches, only the
// application's calls pass, and every configuration is checked as a start
// checks it.

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <thread>

#include "../support/raw_http.hpp"
#include "../support/under_wine.hpp"
#include "config_cases.hpp"
#include "core_fixture.hpp"
#include "tovan/core/mihomo_config.hpp"
#include "tovan/helper/controller_http.hpp"
#include "tovan/helper/controller_relay.hpp"

namespace tovan::helper {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::core_config;
using testing::free_port;
using testing::kNodes;
using testing::slurp;

using testing::body_of;
using testing::status_of;
using testing::talk;

std::uint32_t own_pid() {
#ifdef _WIN32
  return static_cast<std::uint32_t>(::GetCurrentProcessId());
#else
  return static_cast<std::uint32_t>(::getpid());
#endif
}

// Builds a whole request as one string. An empty secret leaves the Authorization field out
// altogether, which is a different case from a wrong one.
std::string call(const std::string& method, const std::string& target, const std::string& body = "",
                 const std::string& secret = "s3cret") {
  std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!secret.empty()) head += "Authorization: Bearer " + secret + "\r\n";
  // Methods other than GET state a length even without a body: a PUT with nothing to send carries
  // "Content-Length: 0", and one with "{}" carries 2.
  if (!body.empty() || method != "GET")
    head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return head + "\r\n" + body;
}

// Sends a head that never ends, a byte every 50 ms: true once the relay has
// closed the connection, false when it still takes bytes after 6 s.
bool dripping_head_cut_off(int port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  std::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port)}, ec);
  // A failed connection counts as not cut off, so the test fails instead of passing without having
  // reached the relay.
  if (ec) return false;
  // Lets the read in the loop return at once with would_block while the connection is open and
  // quiet; a blocking read would stop the dripping.
  socket.non_blocking(true);
  // 26 bytes of request line and field start plus 100 letters make 126 bytes, which at 50 ms each
  // take about 6.3 s. No blank line follows, so the head stays unfinished throughout.
  const std::string head = "GET /version HTTP/1.1\r\nX: " + std::string(100, 'a');
  for (const char c : head) {
    char answer = 0;
    socket.read_some(asio::buffer(&answer, 1), ec);
    // Only would_block means open and silent. A byte of an answer leaves ec clear and also counts
    // as the end of the wait.
    if (ec != asio::error::would_block) return true;  // its end, or a reset
    asio::write(socket, asio::buffer(&c, 1), ec);
    if (ec) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Connections that connect and never send a byte; those the relay ends are
// opened again.
class IdleConnections {
 public:
  // Creates empty slots only; nothing connects before the first reopen_ended().
  IdleConnections(int port, std::size_t count) : port_(port), sockets_(count) {}
  // Fills each slot that is empty or whose connection has ended and leaves live ones alone. A
  // failed assertion leaves only this method, not the test that called it.
  void reopen_ended() {
    for (auto& socket : sockets_) {
      if (socket && !ended(*socket)) continue;
      // Destroys the ended socket in the slot, which closes it, before the new one is made.
      socket.emplace(io_);
      std::error_code ec;
      socket->connect({asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port_)}, ec);
      ASSERT_FALSE(ec) << ec.message();
      // Set after the blocking connect; ended() needs it, or its read would wait on a silent
      // connection.
      socket->non_blocking(true);
    }
  }
  std::size_t open() {
    return static_cast<std::size_t>(
        std::count_if(sockets_.begin(), sockets_.end(), [](auto& socket) { return socket && !ended(*socket); }));
  }

 private:
  // Probes by reading one byte. Would_block means still open; an end, an error or an answer all
  // count as ended. The byte read is lost, which does no harm as these connections expect no
  // answer.
  static bool ended(asio::ip::tcp::socket& socket) {
    char byte = 0;
    std::error_code ec;
    socket.read_some(asio::buffer(&byte, 1), ec);
    return ec != asio::error::would_block;
  }
  int port_;
  // Declared before sockets_, so it is destroyed after them: a socket must not outlive its
  // io_context.
  asio::io_context io_;
  std::vector<std::optional<asio::ip::tcp::socket>> sockets_;
};

// Gives each test a running core with the relay in front of it on `port`. An assertion that fails
// in SetUp skips the test's body, but TearDown still runs.
class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    core.set_reporter([this](const std::string& line) { reports.push_back(line); });
    ASSERT_TRUE(core.launch_core(core_config(port), kNodes));
    // Waits until the controller answers, so that the tests need no waiting of their own before
    // the first call.
    ASSERT_TRUE(testing::wait_for_controller(port));
  }
  // Stops the core while all members still exist. Members are destroyed in reverse order, so
  // `reports`, which the reporter writes to, goes before `core`.
  void TearDown() override { core.kill_core(); }
  std::string core_log() { return slurp(w.run_dir / "fake-core.log"); }

  // Comes before `core`, which is built from its folders and digest, and so outlives it.
  testing::CoreWorld w;
  CoreLauncher core{w.folders(), w.digest};
  int port = free_port();
  std::vector<std::string> reports;
};

TEST_F(Relay, TheCoreControllerIsASocketInAFolderOnlyTheHelperReaches) {
  const json written = json::parse(slurp(w.run_dir / "config.yaml"));
  EXPECT_FALSE(written.contains("external-controller"));
#ifdef _WIN32
  // A pipe of a name no other program can guess, new for every start.
  const std::string pipe = core.core_socket().string();
  EXPECT_EQ(written["external-controller-pipe"], pipe);
  EXPECT_TRUE(pipe.starts_with(R"(\\.\pipe\tovan-core-)")) << pipe;
  // The prefix is followed by exactly 32 characters.
  EXPECT_EQ(pipe.size(), std::string_view(R"(\\.\pipe\tovan-core-)").size() + 32) << pipe;
  // A second start over the first; the name it yields is compared with the one saved above.
  ASSERT_TRUE(core.launch_core(core_config(port), kNodes));
  ASSERT_TRUE(testing::wait_for_controller(port));
  EXPECT_NE(core.core_socket().string(), pipe);
#else
  EXPECT_EQ(written["external-controller-unix"], core.core_socket().string());
  struct stat st {};
  ASSERT_EQ(::stat(core.core_socket().parent_path().c_str(), &st), 0);
  // The mask keeps the nine permission bits. 0700 leaves the folder to its owner alone, so other
  // users cannot reach the socket inside, whatever the socket's own mode is.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
  // Both sides are parsed before they are compared, so key order and spacing do not matter.
  EXPECT_EQ(json::parse(slurp(w.run_dir / "config.yaml")),
            json::parse(*core_side_config(core_config(port), core.core_socket())));
  // The port the application calls is the helper's, not the core's.
  if (!testing::under_wine()) {
    // The record written at the start holds the core's process id, which is needed to tell its
    // listeners from those of this process.
    auto recorded = core_record_from_text(slurp(w.run_dir / "core.json"));
    ASSERT_TRUE(recorded);
    EXPECT_FALSE(*platform::process_listens_on(recorded->pid, static_cast<std::uint16_t>(port)));
    EXPECT_TRUE(*platform::process_listens_on(own_pid(), static_cast<std::uint16_t>(port)));
  }

  core.kill_core();
  EXPECT_EQ(talk(port, call("GET", "/version")), "");  // nothing listens any more
  // Stands at the end so that the checks above it have run under Wine too; only the listener check
  // is left out.
  if (testing::under_wine()) GTEST_SKIP() << "Wine's TCP tables name no owning process: who listens is not checked";
}

// Every refusal leaves the relay serving: anyone may send it any of these.
TEST_F(Relay, OnlyTheApplicationsCallsPassWithTheSecret) {
  struct Case {
    std::string request;
    int status;
  };
  std::string many_fields = "GET /version HTTP/1.1\r\nAuthorization: Bearer s3cret\r\n";
  // Starts at 1 because Authorization is already one field, so the string ends with exactly
  // kMaxHeaderLines of them. Closed there it is accepted; with one more field it gets 431.
  for (std::size_t i = 1; i < kMaxHeaderLines; ++i) many_fields += "X: y\r\n";
  // A head of `size` bytes with its blank line.
  const auto head_of_size = [](std::size_t size) {
    const std::string start = "GET /version HTTP/1.1\r\nAuthorization: Bearer s3cret\r\nX: ";
    // The 4 bytes taken off are the closing "\r\n\r\n". The start is 56 bytes long, so a size of
    // 100 gives 40 letters: 56 + 40 + 4. A size under 60 would wrap around, as the arithmetic is
    // unsigned.
    return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
  };
  // Several rows sit right at a bound. 8388609 is one byte over 8 MiB, and the row that takes 26
  // from kMaxRequestHead fills the head to the bound exactly without ending it, 26 being the bytes
  // before its letters. The garbage row gives its length, 14, because its first byte is NUL and
  // would end a plain C string. In the last row two requests on one connection are refused
  // together.
  const Case cases[] = {
      {call("GET", "/version"), 200},
      {call("GET", "/proxies/TOVAN"), 200},
      {call("PUT", "/proxies/TOVAN", R"({"name":"t-0000000002"})"), 204},
      {call("GET", "/providers/proxies/tovan/t-0000000001/healthcheck?url=http%3A%2F%2F127.0.0.1%2Fgenerate_204&timeout=2000"), 200},
      {call("GET", "/connections"), 200},
      {call("PUT", "/providers/proxies/tovan"), 204},
      {call("GET", "/version", "", ""), 401},
      {call("GET", "/version", "", "wrong"), 401},
      {call("GET", "/version", "", "s3cre"), 401},
      {call("DELETE", "/connections"), 403},
      {call("PATCH", "/configs", R"({"allow-lan":true})"), 403},
      {call("POST", "/configs/geo"), 403},
      {call("GET", "/logs"), 403},
      {call("GET", "/traffic"), 403},
      {call("DELETE", "/proxies/TOVAN"), 403},
      {call("POST", "/restart"), 403},
      {call("GET", "/proxies/../configs"), 400},
      {call("GET", "/proxies//x"), 400},
      {call("GET", "/proxies/%zz"), 400},
      {call("GET", "/proxies/%4"), 400},
      {call("GET", "/proxies/..%2fconfigs"), 400},
      {call("GET", "/proxies/..%2Fconfigs"), 400},
      {call("GET", "/proxies/%2e%2E/configs"), 400},
      {call("GET", "/proxies/.%2e"), 400},
      {call("GET", "/proxies/%2E"), 400},
      {call("GET", "/proxies/./TOVAN"), 400},
      {call("GET", "/version/.."), 400},
      {call("PUT", "/providers/rules/%2E%2E", ""), 400},
      {call("GET", "/proxies/TOVAN%5cx"), 400},
      {call("GET", "/proxies/TOVAN%5Cx"), 400},
      {call("GET", "/proxies\\TOVAN"), 400},
      {call("GET", "//version"), 400},
      {call("GET", "/proxies/TOVAN//delay?url=x&timeout=1"), 400},
      {call("GET", "http://127.0.0.1/version"), 400},
      {"GET /version HTTP/1.1\r\nAuthorization: Bearer s3cret\r\nAuthorization: Bearer x\r\n\r\n", 400},
      {"GET /version HTTP/1.1\r\nAuthorization: Bearer s3cret\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
      {"PUT /configs HTTP/1.1\r\nAuthorization: Bearer s3cret\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400},
      {"PUT /configs HTTP/1.1\r\nAuthorization: Bearer s3cret\r\nContent-Length: 99999999999\r\n\r\n", 413},
      {"PUT /configs HTTP/1.1\r\nAuthorization: Bearer s3cret\r\nContent-Length: 8388609\r\n\r\n", 413},
      {"PUT /configs HTTP/1.1\r\nAuthorization: Bearer s3cret\r\nContent-Length: 2x\r\n\r\n{}", 400},
      {"PUT /configs HTTP/1.1\r\nAuthorization: Bearer s3cret\r\nContent-Length: +2\r\n\r\n{}", 400},
      {"PUT /configs HTTP/1.1\r\nAuthorization: Bearer s3cret\r\nContent-Length: -1\r\n\r\n{}", 400},
      {"PUT /configs HTTP/1.1\r\nAuthorization: Bearer s3cret\r\nContent-Length:\r\n\r\n{}", 400},
      {"PUT /configs HTTP/1.1\r\nAuthorization: Bearer s3cret\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}", 400},
      {"GET /version HTTP/1.1\r\n folded: x\r\nAuthorization: Bearer s3cret\r\n\r\n", 400},
      {"GET /version HTTP/2.0\r\nAuthorization: Bearer s3cret\r\n\r\n", 400},
      {std::string("\x00\x01\x02garbage\r\n\r\n", 14), 400},
      {"GET /version HTTP/1.1\r\n" + std::string(20000, 'x') + "\r\n\r\n", 431},
      // Heads over the bound that never end; before the secret.
      {"GET /version HTTP/1.1\r\nX: " + std::string(20000, 'a'), 431},
      {"GET /version HTTP/1.1\r\nX: " + std::string(1 << 20, 'a'), 431},
      {std::string("GET /version HTTP/1.1\r\nX: ").append(kMaxRequestHead - 26, 'a'), 431},
      {head_of_size(kMaxRequestHead), 200},
      {head_of_size(kMaxRequestHead + 1), 431},
      {std::string(kMaxRequestHead, '\n'), 431},
      {many_fields + "\r\n", 200},
      {many_fields + "X: y\r\n\r\n", 431},
      {call("GET", "/version") + call("GET", "/version"), 400},
  };
  for (const auto& c : cases) {
    const std::string answer = talk(port, c.request);
    // Prints only the start of the request, since one row is over a megabyte long.
    EXPECT_EQ(status_of(answer), c.status) << c.request.substr(0, 120) << "\n" << answer;
    if (c.status >= 400) {
      EXPECT_TRUE(json::parse(body_of(answer), nullptr, false).contains("message")) << answer;
      // An ordinary call after each refusal shows that the relay outlived it.
      EXPECT_EQ(testing::version_status(port), 200) << "after " << c.request.substr(0, 120);
    }
  }
  // Read once after all rows: a refused call must leave no trace at the core. The list below holds
  // only while no accepted row contains one of its strings, so an accepted PUT /configs belongs in
  // another test.
  const std::string log = core_log();
  for (const char* never : {"DELETE", "PATCH", "POST", "/logs", "/traffic", "/configs", "..", "\\"})
    EXPECT_EQ(log.find(never), std::string::npos) << never;
  // The secret is for the relay alone and is not passed on with a call.
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
}

// Line names reach the core as the application encodes them, every byte of
// a name but letters, digits and "-" as a percent escape.
TEST_F(Relay, EncodedLineNamesReachTheCore) {
  struct Case {
    std::string target;
    int status;  // the core's
    std::string reached;  // the core's log line
  };
  // The core logs the decoded name: %E9%A6%99 is the three UTF-8 bytes of U+9999 and %20 a blank.
  // A 404 is the core's own answer to a name it does not know, so it too proves the call got
  // through. Three encoded dots are an ordinary name, unlike the one or two dots refused in the
  // test above.
  const Case cases[] = {
      {"/proxies/%E9%A6%99%E6%B8%AF%2001", 404, "GET /proxies/\u9999\u6e2f 01"},
      {"/providers/proxies/tovan/%E9%A6%99%E6%B8%AF%2001/healthcheck?url=http%3A%2F%2F127.0.0.1%2F&timeout=2000", 404,
       "GET /providers/proxies/tovan/\u9999\u6e2f 01/healthcheck"},
      {"/providers/proxies/tovan/t%2D0000000001/healthcheck?url=http%3A%2F%2F127.0.0.1%2F&timeout=2000", 200,
       "GET /providers/proxies/tovan/t-0000000001/healthcheck"},
      {"/proxies/%2E%2E%2E", 404, "GET /proxies/..."},
      {"/proxies/a%2Eb%25%3F%23", 404, "GET /proxies/a.b%?#"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_of(talk(port, call("GET", c.target))), c.status) << c.target;
    EXPECT_NE(core_log().find(c.reached), std::string::npos) << c.reached;
  }
}

// Whatever holds the secret can reconfigure the core only as a start could.
TEST_F(Relay, EveryUnsafeConfigurationIsRefusedAndTheCoreKeepsItsOwn) {
  // Taken before the calls, to show afterwards that no refused payload changed the file on disk.
  const std::string before = slurp(w.run_dir / "config.yaml");
  auto base = json::parse(core_config(port));
  std::vector<std::pair<std::string, std::string>> unsafe;  // payload, the check's text
  for (const auto& c : testing::config_check_cases()) {
    if (!c.error) continue;
    json j = base;
    c.change(j);
    unsafe.emplace_back(j.dump(), std::string("config rejected: ") + c.error);
  }
  for (const auto& c : testing::repeated_key_cases())
    unsafe.emplace_back(c.text, std::string("config rejected: repeated key ") + c.key);
  // Guards against a table that has become nearly empty, with which the loop below would pass
  // without testing much.
  ASSERT_GT(unsafe.size(), 20u);
  for (const auto& [payload, why] : unsafe) {
    // The configuration travels as a JSON text inside a JSON string, so dump() escapes its quotes
    // and the relay has to parse twice.
    const std::string answer = talk(port, call("PUT", "/configs?force=false", json{{"payload", payload}}.dump()));
    EXPECT_EQ(status_of(answer), 400) << payload;
    // Compares the whole message, so a payload refused for some other reason than its own row's
    // fails.
    EXPECT_EQ(json::parse(body_of(answer), nullptr, false).value("message", ""), why) << payload;
  }
  // A body that names a file for the core to load, or anything else.
  for (const std::string& body : {json{{"path", "/etc/x.yaml"}, {"payload", ""}}.dump(),
                                 json{{"path", "/etc/x.yaml"}}.dump(), std::string("[]"), std::string("{"),
                                 std::string(R"({"payload":"a","payload":"b"})")}) {
    const std::string answer = talk(port, call("PUT", "/configs", body));
    EXPECT_EQ(status_of(answer), 400) << body;
  }
  // Checked before the accepted call below, which does put /configs into the log.
  EXPECT_EQ(core_log().find("/configs"), std::string::npos);
  EXPECT_EQ(slurp(w.run_dir / "config.yaml"), before);

  // A safe one reaches the core, its controller kept on the socket.
  json safe = base;
  safe["mode"] = "rule";
  const std::string answer = talk(port, call("PUT", "/configs?force=false", json{{"payload", safe.dump()}}.dump()));
  EXPECT_EQ(status_of(answer), 204) << answer;
  EXPECT_NE(core_log().find("PUT /configs"), std::string::npos);
  // The core must still be reachable through the relay after it has taken the new configuration.
  EXPECT_EQ(testing::version_status(port), 200);
}

TEST_F(Relay, AStartWhoseControllerPortIsTakenRunsNothing) {
  // Frees the port first, as the relay of SetUp holds it.
  core.kill_core();
  asio::io_context io;
  // Opens the acceptor without binding it, because the address option has to be set before the
  // bind.
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::v4());
#ifndef _WIN32
  // The relay's closed connections linger on the port. (On Windows the
  // option would let the relay take the port too.)
  taken.set_option(asio::socket_base::reuse_address(true));
#endif
  taken.bind({asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port)});
  taken.listen(1);
  auto r = core.launch_core(core_config(port), kNodes);
  taken.close();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(fmt::format("controller port {} unavailable", port))) << r.error();
  EXPECT_FALSE(core.core_running());
  // The record of a running core must not exist either, for no core was started.
  EXPECT_FALSE(std::filesystem::exists(w.run_dir / "core.json"));
}

TEST_F(Relay, SlowOrSilentClientsAreCutOff) {
  // A relay of its own on another port, talking to the same core. The two empty braces leave out
  // the mixed-port test and the reporter.
  RelaySettings settings{"127.0.0.1", static_cast<std::uint16_t>(free_port()), "s3cret", core.core_socket(), {}, {}};
  settings.head_timeout = 300ms;
  settings.client_timeout = 300ms;
  auto relay = ControllerRelay::start(settings);
  ASSERT_TRUE(relay) << relay.error();
  const int p = (*relay)->port();
  // Covers the three stalled clients below. With limits of 300 ms they should be done well within
  // the 5 s allowed, while the dripping head alone would take over 6 s if left to finish.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(talk(p, "GET /version HTTP/1.1\r\n"), "");  // never ends its head
  // The bytes come 50 ms apart, far inside the 300 ms limit. A timer started again by each byte
  // would not fire, so the limit has to cover the head as a whole.
  EXPECT_TRUE(dripping_head_cut_off(p));
  // Promises a body it never sends.
  EXPECT_EQ(talk(p, "PUT /configs HTTP/1.1\r\nAuthorization: Bearer s3cret\r\nContent-Length: 10\r\n\r\n{"), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(status_of(talk(p, call("GET", "/version"))), 200);

  // The port is its own: a second relay there cannot start.
  settings.port = static_cast<std::uint16_t>(p);
  auto second = ControllerRelay::start(settings);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find(fmt::format("controller port {} unavailable", p)), std::string::npos);
#ifndef _WIN32
  // Unix socket addresses hold only about a hundred bytes of path, so 200 cannot fit. The settings
  // still name the port taken above, so this also shows that the path is judged before the port.
  settings.core_socket = std::string(200, 'x');
  EXPECT_NE(ControllerRelay::start(settings).error().find("controller socket path too long"), std::string::npos);
#endif
}

// Any local program may hold connections to the relay's port and never send
// a head, opening them again as the relay ends them: the application's calls
// are answered all the same, and only a few such connections are kept.
TEST_F(Relay, IdleConnectionsWithoutTheSecretNeverTakeTheApplicationsTurn) {
  IdleConnections idle(port, 300);
  // Repeated because ended connections are opened again each round, so the pressure on the relay
  // does not fade after its first clearing.
  for (int i = 0; i < 5; ++i) {
    idle.reopen_ended();
    EXPECT_EQ(testing::version_status(port), 200) << i;
    EXPECT_EQ(status_of(talk(port, call("GET", "/proxies/TOVAN"))), 200) << i;
  }
  // Polled, since the relay's closing of the surplus reaches these sockets with some delay.
  EXPECT_TRUE(testing::eventually([&] { return idle.open() <= RelaySettings{}.max_unproven; })) << idle.open();
}

TEST_F(Relay, CallsWithTheSecretBeyondTheirNumberAreRefusedUntilOneEnds) {
  RelaySettings settings{"127.0.0.1", static_cast<std::uint16_t>(free_port()), "s3cret", core.core_socket(), {}, {}};
  // A single session makes the limit reachable with one held call.
  settings.max_sessions = 1;
  auto relay = ControllerRelay::start(settings);
  ASSERT_TRUE(relay) << relay.error();
  const int p = (*relay)->port();
  asio::io_context io;
  asio::ip::tcp::socket holds(io);
  holds.connect({asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(p)});
  const std::string request = call("PUT", "/configs", R"({"payload":""})");
  // The head promises 14 bytes of body and 13 are sent. The secret has been shown, so the call
  // counts as a session, and it stays open while waiting for the last byte.
  asio::write(holds, asio::buffer(request.substr(0, request.size() - 1)));  // its body's last byte never comes
  // Polled, as the relay may not have read the held call yet when the first version call arrives;
  // until then that call gets 200.
  EXPECT_TRUE(testing::eventually([&] { return testing::version_status(p) == 503; }));
  holds.close();
  EXPECT_TRUE(testing::eventually([&] { return testing::version_status(p) == 200; }));
}

// The core counts as up only once it serves its own mixed port: another
// program there would otherwise carry the system's traffic.
TEST_F(Relay, VersionWaitsUntilTheCoreServesItsMixedPort) {
  // Declared, like `lines`, before the relay that refers to it, so it is still there when the
  // relay is destroyed.
  std::atomic<bool> serves{false};
  std::vector<std::string> lines;
  RelaySettings settings{"127.0.0.1", static_cast<std::uint16_t>(free_port()), "s3cret", core.core_socket(),
                         [&] { return serves.load(); }, [&](const std::string& line) { lines.push_back(line); }};
  auto relay = ControllerRelay::start(settings);
  ASSERT_TRUE(relay) << relay.error();
  const int p = (*relay)->port();
  for (int i = 0; i < 3; ++i) {
    const std::string answer = talk(p, call("GET", "/version"));
    EXPECT_EQ(status_of(answer), 503);
    EXPECT_EQ(json::parse(body_of(answer))["message"], "the core does not hold its mixed port");
  }
  // Three calls were refused but only one line was reported, so an application that keeps trying
  // does not fill the log.
  EXPECT_EQ(lines.size(), 1u);
  // Only the version call depends on the mixed port; other calls pass meanwhile.
  EXPECT_EQ(status_of(talk(p, call("GET", "/proxies/TOVAN"))), 200);
  serves = true;
  EXPECT_EQ(status_of(talk(p, call("GET", "/version"))), 200);
  serves = false;  // once up, it stays up for this core
  EXPECT_EQ(status_of(talk(p, call("GET", "/version"))), 200);
}

// A core takes its ports tens of milliseconds after its start; the version
// call made at once waits for them instead of sending the application into
// its pause between tries.
TEST_F(Relay, AVersionCallJustAfterTheStartWaitsForTheCoresPorts) {
  std::atomic<bool> serves{false};
  RelaySettings settings{"127.0.0.1", static_cast<std::uint16_t>(free_port()), "s3cret", core.core_socket(),
                         [&] { return serves.load(); }, {}};
  auto relay = ControllerRelay::start(settings);
  ASSERT_TRUE(relay) << relay.error();
  std::thread takes_ports([&] {
    std::this_thread::sleep_for(50ms);
    serves = true;
  });
  // One call with no second try: it gets 200 only if the relay holds it until the ports are taken.
  // An ASSERT here could return before the join below, and destroying a thread not yet joined ends
  // the program.
  EXPECT_EQ(status_of(talk((*relay)->port(), call("GET", "/version"))), 200);
  takes_ports.join();
}

TEST(RelayWire, CoreAnswersAreReadOnlyWhenWhole) {
  struct Case {
    std::string bytes;
    int status;  // 0: refused
    std::string body;
  };
  // With a Content-Length the body is cut to it, so "{}trailing" gives "{}", and a shorter body is
  // refused as broken off. Without one the body runs to the end of the connection. A chunked
  // answer is refused rather than decoded.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}", 200, "{}"},
      {"HTTP/1.0 204 No Content\r\n\r\n", 204, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}trailing", 200, "{}"},
      {"HTTP/1.1 200 OK\r\n\r\nto the end", 200, "to the end"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n{}", 0, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 0, ""},
      {"HTTP/1.1 100 Continue\r\n\r\n", 0, ""},
      {"HTTP/1.1 2000 OK\r\n\r\n", 0, ""},
      {"garbage", 0, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", 0, ""},
  };
  for (const auto& c : cases) {
    auto r = parse_core_answer(c.bytes);
    if (c.status == 0) {
      EXPECT_FALSE(r) << c.bytes;
      continue;
    }
    ASSERT_TRUE(r) << c.bytes << ": " << r.error();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
  // A 204 has no body, so the content type passed in is left out and no length is written.
  EXPECT_EQ(relay_answer(204, "application/json", ""), "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  // The Authorization value of the head does not appear in the result, while the query stays in
  // the target. The request is made as HTTP/1.0, which has no chunked answers, matching what
  // parse_core_answer takes.
  EXPECT_EQ(core_request(RequestHead{"PUT", "/configs?force=false", "Bearer s", "application/json", 2}, "{}"),
            "PUT /configs?force=false HTTP/1.0\r\nHost: core\r\nContent-Type: application/json\r\n"
            "Content-Length: 2\r\n\r\n{}");
}

TEST(RelayWire, ControllerSettingsOfACheckedConfiguration) {
  CoreOptions options{"127.0.0.1:41235", "0123456789abcdef0123456789abcdef", std::nullopt, 17890, true};
  // Runs the real builder's output through the reader, so the two cannot drift apart in key names
  // or address form unnoticed.
  auto s = controller_settings(build_mihomo_config(options, std::nullopt, {}, true, false, std::nullopt));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->host, "127.0.0.1");
  EXPECT_EQ(s->port, 41235);
  EXPECT_EQ(s->secret, options.secret);
  EXPECT_EQ(s->mixed_port, 17890);
  auto v6 = controller_settings(R"({"external-controller":"[::1]:9090","secret":"x"})");
  ASSERT_TRUE(v6);
  // The brackets belong to the written address, not to the host, and are taken off.
  EXPECT_EQ(v6->host, "::1");
  // A configuration without a mixed port is valid and leaves the value empty instead of 0.
  EXPECT_FALSE(v6->mixed_port);
  // Port 0 would let the system choose a port that the application does not know, so it is
  // refused.
  EXPECT_FALSE(controller_settings(R"({"external-controller":"127.0.0.1:0","secret":"x"})"));
  EXPECT_FALSE(controller_settings(R"({"external-controller":"127.0.0.1:1","mixed-port":70000})"));
}

}  // namespace
}  // namespace tovan::helper
