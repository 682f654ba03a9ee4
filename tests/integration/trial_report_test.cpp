// The trial sign-up and the signed report over libcurl against the fake
// service: every answer kind, the body cap, and a whole sign-up from the
// status to a service ID whose node list the service then serves.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "../support/recording_log.hpp"
#include "../support/temp_dir.hpp"
#include "fake_service.hpp"
#include "fake_service_desks.hpp"
#include "tovan/app/report/report_task.hpp"
#include "tovan/app/trial/trial_client.hpp"
#include "tovan/core/contact_links.hpp"
#include "tovan/core/report.hpp"
#include "tovan/core/subid.hpp"

namespace tovan::app {
namespace {

using testing::FakeReply;
using testing::FakeService;

std::string site_host() { return std::string(contacts::kSiteBase.substr(8)); }

template <class T>
T run(asio::awaitable<T> a) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(a), [&out](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run();
  return std::move(*out);
}

struct TrialWorld {
  testing::TempDir dir;
  FakeService service{dir.path / "service", {site_host()}};
  testing::FakeTrialDesk desk;
  std::unique_ptr<HttpClientFactory> http = service.client_factory();
  testing::RecordingLog log;
  runtime::InlineBlockingPool pool;
  std::optional<std::string> device = "d3v1ce";
  TrialPorts ports{*http, pool, log, [this] { return device; }};

  TrialWorld() { desk.install(service); }
  TrialResult request(TrialEndpoint kind, std::optional<std::string> body = {}) {
    return trial_request(*http, log, kind, std::move(body));
  }
};

TEST(TrialProtocol, AnswersOfEveryKindBecomeTheirResults) {
  struct Case {
    const char* what;
    FakeReply reply;
    std::string json;  // the page's result
    std::string log;
  };
  const std::string big_ok = R"({"ok":true,"open":true,"pad":")" + std::string(65'536 - 32, 'x') + R"("})";
  ASSERT_EQ(big_ok.size(), 65'536u);
  const std::vector<Case> cases{
      {"open", testing::json_reply(200, {{"ok", true}, {"open", true}, {"days", 3}, {"quota_gb", 20}}),
       R"({"ok":true,"error":null,"retry_after":null,"open":true,"sms_required":null,"days":3,"quota_gb":20,)"
       R"("captcha_id":null,"image":null,"email_masked":null,"cooldown_s":null,"ttl_s":null,"sms":null,)"
       R"("expires_at":null,"mail_sent":null})",
       "INFO trial status -> ok"},
      {"named error", testing::json_reply(429, {{"ok", false}, {"error", "too_many"}, {"retry_after", 0}}),
       R"({"ok":false,"error":"too_many","retry_after":1,)", "INFO trial status -> too_many"},
      {"paused", testing::json_reply(503, {{"ok", false}}), R"({"ok":false,"error":"paused",)",
       "INFO trial status -> paused"},
      {"html 503", FakeReply{503, {}, "<html>down</html>"}, R"({"ok":false,"error":"unavailable",)",
       "INFO trial status -> unavailable"},
      {"html 413", FakeReply{413, {}, "<html>too big</html>"}, R"({"ok":false,"error":"bad_request",)",
       "INFO trial status -> bad_request"},
      {"exactly the cap", FakeReply{200, {}, big_ok}, R"({"ok":true,"error":null,"retry_after":null,"open":true,)",
       "INFO trial status -> ok"},
      {"over the cap", FakeReply{200, {}, big_ok + " "}, R"({"ok":false,"error":"unavailable",)", ""},
      {"over the cap, chunked", [&] {
         FakeReply r{400, {}, std::string(200'000, ' ')};
         r.chunked = true;
         r.chunk_size = 4096;
         return r;
       }(),
       R"({"ok":false,"error":"unavailable",)", ""},
      {"cut mid-body", [] {
         FakeReply r{200, {}, std::string(10'000, ' ')};
         r.cut_after = 100;
         return r;
       }(),
       R"({"ok":false,"error":"network",)", ""},
  };
  for (const auto& c : cases) {
    TrialWorld w;
    w.desk.script("status", c.reply);
    const std::string got = trial_result_json(w.request(TrialEndpoint::Status));
    EXPECT_EQ(got.substr(0, c.json.size()), c.json) << c.what << ": " << got;
    EXPECT_EQ(w.log.lines(), c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log}) << c.what;
  }
}

TEST(TrialProtocol, RequestsCarryTheirMethodBodyAndAgent) {
  TrialWorld w;
  EXPECT_TRUE(w.request(TrialEndpoint::Status).ok);
  EXPECT_TRUE(w.request(TrialEndpoint::Captcha).ok);
  const auto requests = w.service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/api/trial/status");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].path, "/api/trial/captcha");
  EXPECT_EQ(requests[1].body, "{}");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  for (const auto& r : requests) EXPECT_EQ(r.header("User-Agent"), "v2rayN/7.0");
}

TEST(TrialProtocol, NoServiceIsANetworkFailure) {
  TrialWorld w;
  auto unreachable = make_curl_http_factory(CurlTestRouting{{site_host() + "::127.0.0.1:1"}, w.service.ca_file().string()});
  EXPECT_EQ(trial_request(*unreachable, w.log, TrialEndpoint::Verify, "{}"), trial_error("network"));
  EXPECT_TRUE(w.log.lines().empty());
}

TEST(TrialCommands, SignUpFromTheStatusToAServedServiceId) {
  TrialWorld w;
  const std::string email = "new.user@example.com";

  const auto status = run(trial_status(w.ports));
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.open, true);
  EXPECT_EQ(status.days, 3u);

  const auto captcha = run(trial_captcha(w.ports));
  ASSERT_TRUE(captcha.ok);
  EXPECT_EQ(captcha.captcha_id, "cap-1");
  ASSERT_TRUE(captcha.image);
  EXPECT_TRUE(captcha.image->starts_with("data:image/svg+xml;base64,"));

  const auto wrong = run(trial_send_code(w.ports, email, "", *captcha.captcha_id, "AAAA"));
  EXPECT_EQ(wrong, trial_error("captcha_wrong"));

  const auto sent = run(trial_send_code(w.ports, "  " + email + " ", "", *captcha.captcha_id, " 7K2P "));
  ASSERT_TRUE(sent.ok) << trial_result_json(sent);
  EXPECT_EQ(sent.email_masked, "n***@example.com");
  EXPECT_EQ(sent.cooldown_s, 60u);
  EXPECT_EQ(w.desk.bodies("send-code").back().dump(),
            R"({"captcha_answer":"7K2P","captcha_id":"cap-1","device_hash":"d3v1ce","email":"new.user@example.com","surface":"app"})");

  const auto mails = w.desk.mailbox();
  ASSERT_EQ(mails.size(), 1u);
  const auto verified = run(trial_verify(w.ports, email, "", mails[0].text, std::nullopt));
  ASSERT_TRUE(verified.ok) << trial_result_json(verified);
  EXPECT_EQ(verified.mail_sent, true);
  EXPECT_EQ(verified.expires_at, 1'900'000'000);

  const std::string mailed = w.desk.mailbox().back().text;
  auto id = parse_service_id(mailed);
  ASSERT_TRUE(id) << mailed;
  auto client = service_http_client(*w.http);
  auto fetched = http_get_capped(*client, *id, 1'700'000'000);
  ASSERT_TRUE(fetched);
  ASSERT_EQ(fetched->nodes.size(), 1u);
  EXPECT_EQ(fetched->nodes[0].name, "trial");

  // The address and the codes never reach the log.
  for (const auto& line : w.log.lines()) {
    EXPECT_EQ(line.find("example.com"), std::string::npos) << line;
    EXPECT_EQ(line.find("123456"), std::string::npos) << line;
  }
}

TEST(TrialCommands, LostIdIsMailedAgain) {
  TrialWorld w;
  const std::string email = "old@example.com";
  ASSERT_TRUE(run(trial_send_code(w.ports, email, "", "", "")).ok);
  ASSERT_TRUE(run(trial_verify(w.ports, email, "", "123456", std::nullopt)).ok);
  const std::string id = w.desk.mailbox().back().text;

  EXPECT_EQ(run(trial_resend_code(w.ports, email, "cap-1", "")), trial_error("bad_input"));
  ASSERT_TRUE(run(trial_resend_code(w.ports, email, "cap-1", "7K2P")).ok);
  ASSERT_TRUE(run(trial_resend_verify(w.ports, " " + email, "123456 ")).ok);
  EXPECT_EQ(w.desk.mailbox().back().text, id);
  EXPECT_EQ(w.desk.bodies("resend-id/verify").back().dump(), R"({"email":"old@example.com","email_code":"123456"})");
  EXPECT_EQ(w.desk.bodies("resend-id/send-code").back().dump(),
            R"({"captcha_answer":"7K2P","captcha_id":"cap-1","email":"old@example.com"})");
}

TEST(ReportExchange, SignedReportIsAcceptedAndAClockBehindIsCorrectedOnce) {
  testing::TempDir dir;
  FakeService service{dir.path / "service"};
  testing::FakeReportDesk desk;
  desk.install(service);
  const std::string id = "0123456789abcdef";
  desk.add_id(id);
  auto http = service.client_factory();
  auto client = optional_proxy_http_client(*http, std::nullopt);
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string body = R"({"items":[],"need_more":true,"v":1})";

  auto ok = post_report(*client, id, body, now);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 204);

  auto stranger = post_report(*client, "fedcba9876543210", body, now);
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->status, 401);

  desk.clock_ahead = std::chrono::seconds{3600};
  auto stale = post_report(*client, id, body, now);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 401);
  ASSERT_TRUE(stale->date);
  const std::int64_t offset = report_clock_offset(*stale->date, now);
  EXPECT_NEAR(static_cast<double>(offset), 3600.0, 5.0);
  auto again = post_report(*client, id, body, now + offset);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 204);
  EXPECT_EQ(desk.accepted().size(), 2u);
}

}  // namespace
}  // namespace tovan::app
