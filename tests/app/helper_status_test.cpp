// The retry rules of helper requests and the helper's state, driven through
// a scripted HelperClient in virtual time.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/fake_helper_client.hpp"
#include "../support/virtual_runtime.hpp"
#include "../support/recording_log.hpp"
#include "tovan/app/helper/helper_client.hpp"

namespace tovan::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeHelperClient;
using S = HelperServiceState;

class HelperStatus : public ::testing::Test {
 protected:
  HelperLink link() { return HelperLink{helper, rt.pool, vt, vt, log}; }

  template <class T>
  T run(asio::awaitable<T> task) {
    return rt.run(std::move(task));
  }

  std::vector<long> attempt_times() { return times; }
  // Records the virtual milliseconds of every pipe call from now on.
  void record_times() {
    // Taken once and captured by value, since the callback runs long after this function has
    // returned. Call this before the task under test; times keeps growing over all later calls.
    const auto origin = vt.monotonic();
    helper.on_call([this, origin](const Request&) {
      times.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(vt.monotonic() - origin).count());
    });
  }

  testing::VirtualRuntime rt;
  platform::VirtualTime& vt = rt.time;
  FakeHelperClient helper;
  std::vector<long> times;
  testing::RecordingLog log;
};

// One row: what the service manager says, what the pipe replies, and the state and exact log lines
// that must follow. An empty log means nothing may be written, as for Ready.
struct StatusCase {
  const char* name;
  S service;
  FakeHelperClient::PipeResult reply;
  HelperState expected;
  std::vector<std::string> log;
};

TEST_F(HelperStatus, ServiceStateAndPingMapToTheHelperState) {
  const auto ok = FakeHelperClient::ok();
  auto other_proto = ok;
  other_proto.proto = 2;
  // No system code, only a text: the form of a failure to read the answer rather than to reach the
  // pipe.
  const PipeError unreadable{std::nullopt, "expected value at line 1 column 1"};
  // The service state decides first, and the pipe only refines it. Error 2 and error 231 both
  // count as NoPipe, yet the first gives NotInstalled when the manager is Unknown and the second
  // gives Starting when the service is Running. Access denied and unreadable answers log an extra
  // ERROR line before the state; a plain missing or busy pipe does not.
  const std::vector<StatusCase> cases = {
      {"not installed", S::NotInstalled, ok, HelperState::NotInstalled,
       {"INFO helper not_installed (scm NotInstalled, ping NotAsked)"}},
      {"stopped", S::Stopped, ok, HelperState::Stopped, {"INFO helper stopped (scm Stopped, ping NotAsked)"}},
      {"stop pending", S::StopPending, ok, HelperState::Stopped,
       {"INFO helper stopped (scm StopPending, ping NotAsked)"}},
      {"paused", S::Other, ok, HelperState::Starting, {"INFO helper starting (scm Other, ping NotAsked)"}},
      {"running and answering", S::Running, ok, HelperState::Ready, {}},
      {"start pending and answering", S::StartPending, ok, HelperState::Ready, {}},
      {"manager unreachable, pipe answers", S::Unknown, ok, HelperState::Ready, {}},
      {"another protocol", S::Running, other_proto, HelperState::Broken,
       {"INFO helper broken (scm Running, ping Ok { proto: 2 })"}},
      {"refusing", S::Running, FakeHelperClient::refused("no"), HelperState::Broken,
       {"INFO helper broken (scm Running, ping Refused)"}},
      {"access denied", S::Unknown, tl::unexpected(FakeHelperClient::os(5)), HelperState::Broken,
       {"ERROR helper pipe: os error Some(5): os error 5", "INFO helper broken (scm Unknown, ping AccessDenied)"}},
      {"unreadable answer", S::StartPending, tl::unexpected(unreadable), HelperState::Starting,
       {"ERROR helper pipe: os error None: expected value at line 1 column 1",
        "INFO helper starting (scm StartPending, ping Error)"}},
      {"manager unreachable, no pipe", S::Unknown, tl::unexpected(FakeHelperClient::os(2)),
       HelperState::NotInstalled, {"INFO helper not_installed (scm Unknown, ping NoPipe)"}},
      {"running, pipe busy", S::Running, tl::unexpected(FakeHelperClient::os(231)), HelperState::Starting,
       {"INFO helper starting (scm Running, ping NoPipe)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client and log for each row, because both the recorded calls and the lines are
    // compared from the start.
    FakeHelperClient fresh;
    fresh.set_service_state(c.service);
    fresh.set_default_reply(c.reply);
    testing::RecordingLog lines;
    HelperLink l{fresh, rt.pool, vt, vt, lines};
    EXPECT_EQ(run(helper_status(l)), c.expected);
    EXPECT_EQ(lines.lines(), c.log);
    // Only these three states leave room for a working helper, so only they lead to a ping; the
    // others are settled by the query alone.
    const bool asked = c.service == S::Running || c.service == S::StartPending || c.service == S::Unknown;
    EXPECT_EQ(fresh.calls().front(), "query");
    // Compared with more than one, not exactly two, since a missing or busy pipe is pinged
    // repeatedly.
    EXPECT_EQ(fresh.calls().size() > 1, asked);
  }
}

TEST_F(HelperStatus, MissingPipeIsPingedFiveTimesWithinTwoSeconds) {
  helper.set_default_reply(tl::unexpected(FakeHelperClient::os(2)));
  record_times();
  EXPECT_EQ(run(helper_status(link())), HelperState::Starting);
  // The pauses double: 100, 200, 400 and 800 ms. The next would be 1000 ms, as the busy pipe test
  // shows, and would land at 2500, past the two seconds.
  EXPECT_EQ(attempt_times(), (std::vector<long>{0, 100, 300, 700, 1500}));
  EXPECT_THAT(helper.reply_limits(), ::testing::Each(kHelperPingDeadline));
}

TEST_F(HelperStatus, BusyPipeIsRetriedUntilItFrees) {
  // Busy for about 3 s: six refusals, then the answer.
  for (int i = 0; i < 6; ++i) helper.script({tl::unexpected(FakeHelperClient::os(231))});
  record_times();
  auto reply = run(helper_request(link(), request::Start{"config", "nodes"}));
  ASSERT_TRUE(reply) << reply.error();
  // Six refusals mean six pauses: 100, 200, 400, 800, then 1000 twice, because the pause stops
  // growing at one second. The seventh attempt at 3500 gets the answer.
  EXPECT_EQ(attempt_times(), (std::vector<long>{0, 100, 300, 700, 1500, 2500, 3500}));
  // Each retry must repeat the same request, arguments included.
  for (const auto& r : helper.requests()) EXPECT_EQ(r, Request(request::Start{"config", "nodes"}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

TEST_F(HelperStatus, RequestErrorsKeepOnlyTheSystemCode) {
  helper.set_default_reply(tl::unexpected(FakeHelperClient::os(2)));
  record_times();
  auto missing = run(helper_request(link(), request::Status{}));
  EXPECT_EQ(missing, tl::unexpected(std::string("pipe: os error Some(2)")));
  // A window rather than an exact time: with one-second pauses after 1500 the attempts fall at
  // 8500 and 9500, and a last attempt at either one passes.
  EXPECT_LT(attempt_times().back(), 10000);
  EXPECT_GT(attempt_times().back(), 8000);
  EXPECT_EQ(log.lines(), std::vector<std::string>{});  // a pipe that stays missing is silent

  // The default reply is still error 2, so getting None back shows that an unreadable answer ends
  // the request without another attempt. Its text goes to the log only; the caller sees just the
  // code.
  helper.script({tl::unexpected(PipeError{std::nullopt, "not JSON"})});
  auto unreadable = run(helper_request(link(), request::Status{}));
  EXPECT_EQ(unreadable, tl::unexpected(std::string("pipe: os error None")));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR helper pipe: os error None: not JSON"});
}

TEST_F(HelperStatus, RefusalIsAnAnswerNotRetried) {
  helper.script({FakeHelperClient::refused("core missing")});
  auto reply = run(helper_request(link(), request::Stop{}));
  ASSERT_TRUE(reply);
  // The refusal arrives as a value with ok false, not as an error, so callers must check both. The
  // single recorded call shows that it was not sent again.
  EXPECT_FALSE(reply->ok);
  EXPECT_EQ(helper.calls(), std::vector<std::string>{"call stop"});
}

TEST_F(HelperStatus, FailedBlockingTasksCountAsFailures) {
  // Every method throws, so each check below shows what a helper task makes of an exception in its
  // blocking call: it has to become an ordinary failed result and not escape through run().
  struct Throwing final : HelperClient {
    tl::expected<Response, PipeError> call(const Request&, std::chrono::milliseconds, std::stop_token) override {
      throw std::runtime_error("pool gone");
    }
    HelperServiceState query_service() override { throw std::runtime_error("pool gone"); }
    bool start_service() override { throw std::runtime_error("pool gone"); }
    tl::expected<void, HelperLaunchOutcome> install_elevated(const std::string&) override {
      throw std::runtime_error("pool gone");
    }
  } throwing;
  HelperLink l{throwing, rt.pool, vt, vt, log};
  EXPECT_EQ(run(helper_status(l)), HelperState::NotInstalled);  // Unknown, and the ping an Error
  EXPECT_FALSE(run(helper_blocking_op(l)));
  auto installed = run(install_helper_task(l, "/opt/tovan-helper"));
  ASSERT_FALSE(installed);
  EXPECT_TRUE(std::holds_alternative<helper_launch::Other>(installed.error()));
  auto reply = run(helper_request_retry(l, request::Ping{}, 2s));
  ASSERT_FALSE(reply);
  // An exception carries no system code, so the error must not pretend to have one.
  EXPECT_EQ(reply.error().code, std::nullopt);
}

}  // namespace
}  // namespace tovan::app
