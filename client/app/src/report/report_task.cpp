/*
 * Posts the probe results gathered in the engine state to the service in the background and then
 * sets when the next report may go. report_task copies what it needs out of the state in one step,
 * does the blocking HTTP exchange on a pool with no state held, and books the outcome in a second
 * step. An answer of 401 can correct the clock offset and cause one more try. start_report merely
 * spawns this work, so the caller never waits for the exchange.
 */
#include "tovan/app/report/report_task.hpp"

#include <chrono>

#include "tovan/app/engine/engine.hpp"
#include "tovan/app/engine/task.hpp"
#include "tovan/core/report.hpp"

namespace tovan::app {

namespace {

// Only the status and the Date matter: the body is never read.
class HeadOnly final : public HttpBodySink {
 public:
  std::optional<HttpResponseHead> head;
  // Returning false ends the transfer once the head is in. The client may then report the send as
  // failed, which is why post_report judges by head.
  bool on_head(const HttpResponseHead& h) override {
    head = h;
    return false;
  }
  bool on_chunk(std::string_view) override { return false; }
};

// Copies of all that one exchange needs from the state, so that sending does not depend on later
// changes to it.
struct TakenReport {
  std::string service_id;
  std::string body;
  std::optional<std::uint16_t> direct_port;
  std::int64_t offset = 0;
  bool follow_up = false;
};

// Gives nothing while no report is due. All checks stand before take_book, so a refusal leaves the
// book as it was. A follow-up has its own time: with need_more set, followup_at 100 and next_at
// 500, a call at 120 goes out, while an ordinary report waits until 500.
std::optional<TakenReport> take_report(EngineState& s, std::int64_t now) {
  const ReportBook& book = s.report.book;
  const bool follow_up = book.need_more && now >= s.report.followup_at;
  if (s.report.in_flight || !s.connection.controller) return std::nullopt;
  if (book.entries.empty() && !book.need_more) return std::nullopt;
  if (!follow_up && now < s.report.next_at) return std::nullopt;
  // The active index can lie past the end of the list; it must be checked before it is used below.
  if (!s.saved.active || *s.saved.active >= s.saved.ids.size()) return std::nullopt;

  TakenReport taken;
  taken.service_id = s.saved.ids[*s.saved.active];
  taken.body = build_report(s.report.take_book(follow_up));
  if (s.connection.running) taken.direct_port = s.connection.running->direct_port;
  taken.offset = s.report.clock_offset;
  taken.follow_up = follow_up;
  return taken;
}

asio::awaitable<std::optional<ReportAnswer>> send_report(Engine& e, std::shared_ptr<HttpClient> client,
                                                         const TakenReport& taken, std::int64_t offset) {
  // Read anew on each call, so that the retry carries the current time as well as the new offset.
  const std::int64_t ts = unix_now_secs(e.ports.clock) + offset;
  auto post = [client, id = taken.service_id, body = taken.body, ts] { return post_report(*client, id, body, ts); };
  std::optional<ReportAnswer> answer = co_await runtime::run_blocking(e.ports.blocking, std::move(post));
  co_return answer;
}

}  // namespace

// Blocks until the exchange ends. An empty result means that no status line arrived; every HTTP
// status, 401 and 500 included, counts as an answer.
std::optional<ReportAnswer> post_report(HttpClient& client, std::string_view service_id, const std::string& body,
                                        std::int64_t timestamp) {
  HttpRequest req;
  req.method = "POST";
  req.url = report_url();
  req.headers = report_headers(service_id, timestamp, body);
  req.body = body;
  req.timeout = kContentTimeout;
  HeadOnly sink;
  auto sent = client.send(req, sink);
  if (!sink.head) return std::nullopt;
  (void)sent;  // a failure after the status line changes nothing: the status is in
  return ReportAnswer{sink.head->status, report_answer_date(sink.head->headers)};
}

asio::awaitable<void> report_task(Engine& e) {
  const std::int64_t now = unix_now_secs(e.ports.clock);
  std::optional<TakenReport> taken = co_await e.state.with([&](EngineState& s) { return take_report(s, now); });
  if (!taken) co_return;
  // The report is taken from here on, so report.sent() has to follow; the guard carries it for
  // both ways out below.
  BusyGuard busy(e, [](EngineState& s) { s.report.sent(); });

  std::shared_ptr<HttpClient> client = optional_proxy_http_client(e.ports.http, taken->direct_port);
  if (!client) {
    // The taken records are dropped; the schedule stays as it was.
    co_await busy.release();
    co_return;
  }

  std::optional<ReportAnswer> answer = co_await send_report(e, client, *taken, taken->offset);
  // A 401 with a Date may come from a wrong local clock. The new offset is stored for later
  // reports and used for a single retry; an unchanged offset would only repeat the refused
  // request.
  if (answer && answer->status == 401 && answer->date) {
    const std::int64_t offset = report_clock_offset(*answer->date, unix_now_secs(e.ports.clock));
    if (offset != taken->offset) {
      co_await e.state.with([offset](EngineState& s) { s.report.set_clock_offset(offset); });
      answer = co_await send_report(e, client, *taken, offset);
    }
  }

  const bool responded = answer.has_value();
  const std::uint16_t status = responded ? answer->status : 0;
  const bool ok = responded && status >= 200 && status <= 299;
  const bool follow_up = taken->follow_up;
  const platform::Clock& clock = e.ports.clock;
  // Release and schedule share one step, so no other step can find the report finished while the
  // old times still stand.
  co_await e.state.with([&](EngineState& s) {
    busy.release(s);
    s.report.schedule(unix_now_secs(clock), responded, status, follow_up);
    if (!follow_up) return;
    if (ok) {
      // The service may add lines for this user: fetch the list again soon.
      const Instant mono = clock.monotonic();
      s.subscription.refresh_twice(mono + std::chrono::seconds{240}, mono + std::chrono::seconds{1500});
    } else {
      // A follow-up without a 2xx answer is asked for again. A failed ordinary report returned
      // above and has just its new schedule.
      s.report.ask_more();
    }
  });
  if (responded) log_info(e, "report", status);
  else log_info(e, "report");
}

void spawn_report_task(Engine& e) {
  spawn_task(e, "line report", [](std::shared_ptr<Engine> self) { return report_task(*self); });
}

void ReportTasks::record_probe(ReportBook& book, const std::string& server, std::uint16_t port,
                               std::optional<std::uint32_t> delay, bool scan) {
  tovan::record_report_probe(book, server, port, delay, scan);
}

namespace {
// The rounds await the step; the exchange itself may take 16 s.
asio::awaitable<void> report_started(Engine& e) {
  spawn_report_task(e);
  co_return;
}
}  // namespace

asio::awaitable<void> ReportTasks::start_report(Engine& e) { return report_started(e); }

}  // namespace tovan::app
