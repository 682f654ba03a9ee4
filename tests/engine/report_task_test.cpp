/*
 * Drives report_task through a fake HTTP service and a fake clock and checks what is posted, what
 * is logged and which times are stored for the next report. ReportWorld sets up an engine for
 * which a report is due at kStart; a test then changes the state, queues replies, runs the task
 * and reads back calls and state. Wall-clock times are seconds counted from kStart, whereas the
 * forced refresh times of the subscription are on the monotonic clock. Replies must be registered
 * before the run, and a sent report empties the book, so a second one needs a new probe or a
 * pending need_more.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <utility>

#include "../support/engine_world.hpp"
#include "../support/http_date.hpp"
#include "tovan/app/report/report_task.hpp"
#include "tovan/core/report.hpp"

namespace tovan::app {
namespace {

using namespace std::chrono_literals;
using testing::EngineWorld;
using testing::FakeHttpReply;
using testing::http_date;

constexpr std::string_view kId = "0123456789abcdef";
// The fake wall clock starts here, so expected times can be written as kStart plus a number of
// seconds.
constexpr std::int64_t kStart = 1'700'000'000;

// Without a date the reply has no Date header at all, which is the case where the task has no
// service time to correct its clock by.
FakeHttpReply answer(std::uint16_t status, std::optional<std::int64_t> date = {}) {
  FakeHttpReply r = FakeHttpReply::with_status(status, "ignored");
  if (date) r.headers.emplace_back("Date", http_date(*date));
  return r;
}

// Matches the name exactly, including case, and returns the first hit. A missing header gives an
// empty string, on which the stoll in ts() throws, so a post without a timestamp fails the test.
std::string header(const HttpRequest& req, std::string_view name) {
  for (const auto& [k, v] : req.headers) {
    if (k == name) return v;
  }
  return {};
}

// A connected engine with one saved, active ID and one recorded probe.
struct ReportWorld {
  EngineWorld w;
  std::shared_ptr<Engine> e;
  std::string url = report_url();

  // By default a direct port is set; passing nullopt gives a running core without one.
  explicit ReportWorld(std::optional<std::uint16_t> direct_port = 41777) {
    w.rt.time.set_wall(platform::Clock::Wall{} + std::chrono::seconds{kStart});
    e = w.build();
    e->steps.reports = std::make_shared<ReportTasks>();
    w.rt.run(e->state.with([&](EngineState& s) {
      s.saved.ids = {"ffffffffffffffff", std::string(kId)};
      // Picks the second ID, so a task that simply took the first would sign with the wrong one
      // and fail the header comparison.
      s.saved.active = 1;
      s.connection.controller = w.controllers.client;
      s.connection.running = CoreOptions{};
      s.connection.running->direct_port = direct_port;
      record_report_probe(s.report.book, "203.0.113.7", 443, 120, false);
    }));
    // Drops what the set-up logged, so tests can compare the whole log with the lines of the
    // report.
    w.log.clear();
  }

  std::int64_t now() const { return unix_now_secs(w.rt.time); }
  // Waits for the complete exchange, unlike start_report, which returns before the post is made.
  void run() { w.rt.run(report_task(*e)); }
  EngineState state() { return w.state(*e); }
  template <class F>
  void change(F f) {
    w.rt.run(e->state.with([&](EngineState& s) { f(s); }));
  }
  std::vector<testing::FakeHttpCall> calls() const { return w.http.calls(); }
  std::int64_t ts(std::size_t i) const { return std::stoll(header(calls().at(i).request, "X-Tovan-Ts")); }
};

TEST(ReportTask, SendsTheSignedBookThroughTheDirectListener) {
  // With a direct port the post goes through it as a local proxy; without one it goes out with no
  // proxy and port 0.
  for (std::optional<std::uint16_t> port : {std::optional<std::uint16_t>{41777}, std::optional<std::uint16_t>{}}) {
    ReportWorld r(port);
    r.w.http.on(r.url, answer(200));
    r.run();
    const auto calls = r.calls();
    ASSERT_EQ(calls.size(), 1u);
    const auto& call = calls[0];
    EXPECT_EQ(call.options.route, port ? ProxyRoute::LocalPort : ProxyRoute::None);
    EXPECT_EQ(call.options.port, port.value_or(0));
    // The single probe from ReportWorld: 120 ms, one try, one success. The text is compared byte
    // for byte because the headers are computed over the same body.
    const std::string body = R"({"items":[{"ip":"203.0.113.7","ms":120,"ok":1,"port":443,"tries":1}],"v":1})";
    EXPECT_EQ(call.request.method, "POST");
    EXPECT_EQ(call.request.url, "https://api.tovan.net/tovan/report");
    EXPECT_EQ(call.request.timeout, 8000ms);
    EXPECT_EQ(call.request.body, body);
    EXPECT_EQ(call.request.headers, report_headers(kId, kStart, body));
    EXPECT_EQ(call.options.user_agent, "v2rayN/7.0");

    const auto s = r.state();
    EXPECT_TRUE(s.report.book.entries.empty());
    EXPECT_FALSE(s.report.in_flight);
    // A 200 puts the next report 1200 s after the start. followup_at stays 0 because need_more was
    // not set.
    EXPECT_EQ(s.report.next_at, kStart + 1200);
    EXPECT_EQ(s.report.followup_at, 0);
    EXPECT_EQ(r.w.log.lines(), std::vector<std::string>{"INFO report 200"});
  }
}

TEST(ReportTask, DoesNothingUnlessAReportIsDue) {
  struct Case {
    const char* what;
    std::function<void(EngineState&)> change;
  };
  // Each case spoils one condition of a world whose report is otherwise due, so a failure points
  // at that condition.
  const std::vector<Case> cases{
      {"in flight", [](EngineState& s) { s.report.in_flight = true; }},
      {"no core", [](EngineState& s) { s.connection.controller = nullptr; }},
      {"empty book", [](EngineState& s) { s.report.book = ReportBook{}; }},
      {"not yet", [](EngineState& s) { s.report.next_at = kStart + 1; }},
      {"follow-up not yet",
       [](EngineState& s) {
         // Both times lie one second ahead, so neither the regular report nor the follow-up may
         // go, even with need_more set.
         s.report.next_at = kStart + 1;
         s.report.book.need_more = true;
         s.report.followup_at = kStart + 1;
       }},
      {"no active ID", [](EngineState& s) { s.saved.active.reset(); }},
      {"active out of range", [](EngineState& s) { s.saved.active = 2; }},
  };
  for (const auto& c : cases) {
    ReportWorld r;
    r.change(c.change);
    const auto before = r.state();
    r.run();
    EXPECT_TRUE(r.calls().empty()) << c.what;
    const auto after = r.state();
    // A skipped report must leave the book as it was, or the recorded probes would be lost without
    // having been sent.
    EXPECT_EQ(after.report.book, before.report.book) << c.what;
    EXPECT_EQ(after.report.next_at, before.report.next_at) << c.what;
    EXPECT_TRUE(r.w.log.lines().empty()) << c.what;
  }
}

TEST(ReportTask, UnauthorisedWithAClockAheadIsSentOnceMoreWithTheServiceTime) {
  struct Case {
    const char* what;
    std::vector<FakeHttpReply> replies;  // in order
    std::size_t posts;
    // Service time minus local time in seconds, and 0 when no correction was made. A 401 dated
    // kStart - 300 gives -300, so the second post is stamped kStart - 300.
    std::int64_t offset;
    // Follows the last exchange: 3600 after a 401, 1200 after a 200, 600 after a 503 or no answer.
    std::int64_t next;  // from the start
    std::string log;
  };
  // A difference of 20 s is not corrected and 45 s is, in either direction of the clock as the 300
  // s cases show. A second 401 does not lead to a third post, nor does its own date replace the
  // offset.
  const std::vector<Case> cases{
      {"date 20 s ahead", {answer(401, kStart + 20)}, 1, 0, 3600, "INFO report 401"},
      {"date 45 s ahead", {answer(401, kStart + 45), answer(200)}, 2, 45, 1200, "INFO report 200"},
      {"date 300 s behind", {answer(401, kStart - 300), answer(503)}, 2, -300, 600, "INFO report 503"},
      {"no date", {answer(401)}, 1, 0, 3600, "INFO report 401"},
      {"second 401 is final", {answer(401, kStart + 300), answer(401, kStart + 900)}, 2, 300, 3600, "INFO report 401"},
      {"second post fails",
       {answer(401, kStart + 300), FakeHttpReply::failure(TransportError::Timeout)},
       2,
       300,
       600,
       "INFO report"},
  };
  for (const auto& c : cases) {
    ReportWorld r;
    // Queued in order: the first reply answers the first post, the second answers the corrected
    // one.
    for (const auto& reply : c.replies) r.w.http.once(r.url, reply);
    r.run();
    // Has to stop the test on a mismatch, since the checks below index the second call.
    ASSERT_EQ(r.calls().size(), c.posts) << c.what;
    EXPECT_EQ(r.ts(0), kStart) << c.what;
    if (c.posts == 2) {
      EXPECT_EQ(r.ts(1), kStart + c.offset) << c.what;
      // The correction resends the same records; only the timestamp and the signature made from it
      // change.
      EXPECT_EQ(r.calls()[1].request.body, r.calls()[0].request.body) << c.what;
      EXPECT_EQ(header(r.calls()[1].request, "X-Tovan-Sig"),
                report_signature(kId, kStart + c.offset, r.calls()[0].request.body))
          << c.what;
    }
    const auto s = r.state();
    EXPECT_EQ(s.report.clock_offset, c.offset) << c.what;
    EXPECT_EQ(s.report.next_at, kStart + c.next) << c.what;
    EXPECT_EQ(r.w.log.lines(), std::vector<std::string>{c.log}) << c.what;
  }
}

TEST(ReportTask, TheCorrectedOffsetDatesTheNextReportFromTheStart) {
  ReportWorld r;
  // Used up by the first post; the standing 200 below answers the second post and the later
  // report.
  r.w.http.once(r.url, answer(401, kStart + 45));
  r.w.http.on(r.url, answer(200));
  r.run();
  ASSERT_EQ(r.calls().size(), 2u);

  // Reaches next_at exactly. The schedule counts in local time, so the 45 s offset does not delay
  // it.
  r.w.rt.advance(1200s);
  // The first report emptied the book, and with an empty book nothing would be sent.
  r.change([](EngineState& s) { record_report_probe(s.report.book, "198.51.100.1", 80, std::nullopt, false); });
  r.run();
  ASSERT_EQ(r.calls().size(), 3u);
  // The offset is kept in the state, so the new report is stamped with the service's time at the
  // first attempt and needs no 401.
  EXPECT_EQ(r.ts(2), kStart + 1200 + 45);
}

TEST(ReportTask, FollowUpCarriesNeedMoreAndSetsTheForcedRefreshTimes) {
  ReportWorld r;
  r.change([](EngineState& s) {
    // Removes the probe too, so need_more alone has to make the report due. followup_at is still 0
    // and does not hold it back.
    s.report.book = ReportBook{};
    s.report.book.need_more = true;
    s.report.next_at = kStart + 500;  // a follow-up does not wait for the regular time
  });
  r.w.http.on(r.url, answer(200));
  // Read before the run, as the refresh times are set relative to the monotonic clock, not the
  // wall clock.
  const auto mono = r.w.rt.time.monotonic();
  r.run();
  ASSERT_EQ(r.calls().size(), 1u);
  EXPECT_EQ(r.calls()[0].request.body, R"({"items":[],"need_more":true,"v":1})");
  const auto s = r.state();
  EXPECT_FALSE(s.report.book.need_more);
  EXPECT_EQ(s.subscription.refresh_at, mono + 240s);
  EXPECT_EQ(s.subscription.refresh_later_at, mono + 1500s);
  EXPECT_EQ(s.report.next_at, kStart + 1200);
  EXPECT_EQ(s.report.followup_at, kStart + 1800);
}

TEST(ReportTask, FailedFollowUpAsksForMoreAgainOnceItIsDue) {
  ReportWorld r;
  r.change([](EngineState& s) { s.report.book.need_more = true; });
  r.w.http.once(r.url, answer(503));
  r.w.http.on(r.url, answer(200));
  r.run();
  auto s = r.state();
  // The flag is restored after the 503 so that the question is asked again, whereas the probe
  // records are given up.
  EXPECT_TRUE(s.report.book.need_more);
  EXPECT_TRUE(s.report.book.entries.empty());  // the records are not put back
  EXPECT_EQ(s.report.next_at, kStart + 600);
  // A failed follow-up is spaced like a successful one, but it sets no forced refresh.
  EXPECT_EQ(s.report.followup_at, kStart + 1800);
  EXPECT_FALSE(s.subscription.refresh_at);

  // Due again for the regular time but not for the follow-up: an ordinary report.
  r.w.rt.advance(600s);
  r.change([](EngineState& s) { record_report_probe(s.report.book, "203.0.113.7", 443, 99, false); });
  r.run();
  ASSERT_EQ(r.calls().size(), 2u);
  EXPECT_EQ(r.calls()[1].request.body.find("need_more"), std::string::npos);
  EXPECT_TRUE(r.state().report.book.need_more);

  // 600 + 1200 s. The report sent at 600 s also moved next_at to this moment and emptied the book,
  // so the pending need_more is what gets this one sent.
  r.w.rt.advance(1200s);  // kStart + 1800: the follow-up is due
  r.run();
  ASSERT_EQ(r.calls().size(), 3u);
  EXPECT_NE(r.calls()[2].request.body.find(R"("need_more":true)"), std::string::npos);
  s = r.state();
  EXPECT_FALSE(s.report.book.need_more);
  EXPECT_TRUE(s.subscription.refresh_at);
}

TEST(ReportTask, ScheduleHoldsTheNextReportBackInVirtualTime) {
  ReportWorld r;
  r.w.http.on(r.url, answer(429));
  r.run();
  // Tries at 600, 1200 and 1799 s after the 429, all short of the 1800 s it imposes. Each try adds
  // a probe that stays in the book.
  for (auto step : {600s, 600s, 599s}) {
    r.w.rt.advance(step);
    r.change([](EngineState& s) { record_report_probe(s.report.book, "203.0.113.7", 443, 10, false); });
    r.run();
    EXPECT_EQ(r.calls().size(), 1u);
  }
  r.w.rt.advance(1s);  // 1800 s after the 429
  r.run();
  ASSERT_EQ(r.calls().size(), 2u);
  // The three probes went to the same address and port, so they were merged into one entry with
  // three tries.
  EXPECT_NE(r.calls()[1].request.body.find(R"("tries":3)"), std::string::npos);
}

TEST(ReportTask, NoAnswerOrNoClientEndsQuietly) {
  {
    ReportWorld r;
    r.w.http.on(r.url, FakeHttpReply::failure(TransportError::Connect));
    r.run();
    const auto s = r.state();
    EXPECT_EQ(s.report.next_at, kStart + 600);
    EXPECT_FALSE(s.report.in_flight);
    EXPECT_EQ(r.w.log.lines(), std::vector<std::string>{"INFO report"});
  }
  {
    ReportWorld r;
    // No client can be built for the direct route, so the task ends before any post. The book is
    // already emptied by then, but in_flight is released and next_at is untouched.
    r.w.http.fail_builds(ProxyRoute::LocalPort);
    r.run();
    const auto s = r.state();
    EXPECT_TRUE(r.calls().empty());
    EXPECT_FALSE(s.report.in_flight);
    EXPECT_TRUE(s.report.book.entries.empty());
    EXPECT_EQ(s.report.next_at, 0);
    EXPECT_TRUE(r.w.log.lines().empty());
  }
}

TEST(ReportTask, TheStepReturnsAtOnceAndTwoStartedTogetherMakeOneExchange) {
  ReportWorld r;
  r.w.http.on(r.url, answer(200));
  auto a = r.w.rt.spawn(r.e->steps.reports->start_report(*r.e));
  auto b = r.w.rt.spawn(r.e->steps.reports->start_report(*r.e));
  // Earlier runs can leave the context stopped, and a stopped context would make poll() return
  // without running anything.
  r.w.rt.io.restart();
  r.w.rt.io.poll();  // the blocking pool is not drained: the post waits
  // Both steps have finished although nothing was posted yet: the exchange goes on without its
  // caller.
  EXPECT_TRUE(a->done && b->done);
  EXPECT_TRUE(r.calls().empty());
  r.w.rt.run_until_idle();
  EXPECT_EQ(r.calls().size(), 1u);
  EXPECT_FALSE(r.state().report.in_flight);
}

TEST(ReportTask, TheServiceIdStaysOutOfTheBodyAndTheLog) {
  ReportWorld r;
  // A standing 401 with a distant date makes the task post twice, so the corrected post is checked
  // as well.
  r.w.http.on(r.url, answer(401, kStart + 300));
  r.run();
  for (const auto& c : r.calls()) EXPECT_EQ(c.request.body.find(kId), std::string::npos);
  for (const auto& line : r.w.log.lines()) EXPECT_EQ(line.find(kId), std::string::npos) << line;
}

TEST(ReportTask, AnExchangeThatThrowsLeavesTheNextReportFreeToGo) {
  ReportWorld r;
  r.w.http.on(r.url, answer(200));
  bool fail = true;
  r.w.http.on_send([&](const testing::FakeHttpCall&) {
    // Throws on the first send only; exchange clears the flag in the same step.
    if (std::exchange(fail, false)) throw std::runtime_error("transfer threw");
  });
  EXPECT_THROW(r.run(), std::runtime_error);
  // Lets any work left over from the throw finish before in_flight is checked.
  r.w.rt.run_until_idle();
  EXPECT_FALSE(r.state().report.in_flight);
  // The clock has not moved, so a second post also shows that the failed exchange did not push
  // next_at ahead.
  r.change([](EngineState& s) { record_report_probe(s.report.book, "203.0.113.8", 443, 90, false); });
  r.run();
  // The call that threw is counted too, though only the second exchange leaves a log line.
  EXPECT_EQ(r.calls().size(), 2u);
  EXPECT_EQ(r.w.log.lines(), std::vector<std::string>{"INFO report 200"});
}

}  // namespace
}  // namespace tovan::app
