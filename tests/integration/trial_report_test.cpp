// The trial sign-up and the signed report over the system's HTTP client
// against the fake service: every answer kind, the body cap, and a whole sign-up through the
// page's commands from the status to the mailed service ID imported.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "../support/engine_world.hpp"
#include "../support/fake_trial_device.hpp"
#include "../support/recording_log.hpp"
#include "../support/temp_dir.hpp"
#include "fake_service.hpp"
#include "fake_service_desks.hpp"
#include "tovan/app/commands/bodies.hpp"
#include "tovan/app/report/report_task.hpp"
#include "tovan/app/store/saved.hpp"
#include "tovan/app/trial/trial_commands.hpp"
#include "tovan/core/contact_links.hpp"
#include "tovan/core/report.hpp"
#include "tovan/core/subid.hpp"

namespace tovan::app {
namespace {

using testing::FakeReply;
using testing::FakeService;

std::string site_host() { return std::string(contacts::kSiteBase.substr(8)); }

// Runs one coroutine to its end on an io_context of its own and hands back its value. The task
// must be able to finish on this context alone, since io.run() returns once no work is left and
// `out` is read right after.
template <class T>
T run(asio::awaitable<T> a) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(a), [&out](std::exception_ptr e, T v) {
    // Thrown inside the completion handler, the exception leaves through io.run() and so reaches
    // the test that called run().
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run();
  return std::move(*out);
}

// A fake site with its trial desk, and two ways to reach it: request() makes the blocking exchange
// directly, while `ports` serves the trial coroutines that run() drives. `ports` is built from
// http, pool and log, so it has to be declared after them.
struct TrialWorld {
  testing::TempDir dir;
  FakeService service{dir.path / "service", {site_host()}};
  testing::FakeTrialDesk desk;
  std::unique_ptr<HttpClientFactory> http = service.client_factory();
  testing::RecordingLog log;
  runtime::InlineBlockingPool pool;
  TrialPorts ports{*http, pool, log, std::make_shared<testing::FakeTrialDevice>("d3v1ce")};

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
  // The JSON around the padding takes 32 bytes, 30 before it and 2 after, so the text is exactly
  // 65,536 bytes long. The assertion below catches a change to the frame that forgets the 32.
  const std::string big_ok = R"({"ok":true,"open":true,"pad":")" + std::string(65'536 - 32, 'x') + R"("})";
  ASSERT_EQ(big_ok.size(), 65'536u);
  // The table also pins some less obvious rules. A retry_after of 0 becomes 1. A 503 whose JSON
  // names no error is "paused", but an HTML 503 is "unavailable". An HTML 413 is "bad_request".
  // One trailing space past the cap spoils an otherwise valid answer.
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
         // Sixteen chunks of 4,096 bytes make 65,536, so the seventeenth is the one that passes
         // the cap.
         FakeReply r{400, {}, std::string(200'000, ' ')};
         r.chunked = true;
         r.chunk_size = 4096;
         return r;
       }(),
       R"({"ok":false,"error":"unavailable",)", ""},
      {"cut mid-body", [] {
         // Only 100 of 10,000 bytes arrive. That is a lost connection, "network", and not an
         // unusable answer, "unavailable".
         FakeReply r{200, {}, std::string(10'000, ' ')};
         r.cut_after = 100;
         return r;
       }(),
       R"({"ok":false,"error":"network",)", ""},
  };
  for (const auto& c : cases) {
    // A new world for each case keeps the log down to the lines of that one request.
    TrialWorld w;
    w.desk.script("status", c.reply);
    const std::string got = trial_result_json(w.request(TrialEndpoint::Status));
    // Compared as a prefix: the first case spells out the whole result, the others stop after the
    // fields that matter to them.
    EXPECT_EQ(got.substr(0, c.json.size()), c.json) << c.what << ": " << got;
    // An empty expectation means that nothing at all was logged, not that the log goes unchecked.
    EXPECT_EQ(w.log.lines(), c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log}) << c.what;
  }
}

TEST(TrialProtocol, RequestsCarryTheirMethodBodyAndAgent) {
  TrialWorld w;
  EXPECT_TRUE(w.request(TrialEndpoint::Status).ok);
  EXPECT_TRUE(w.request(TrialEndpoint::Captcha).ok);
  const auto requests = w.service.requests();
  // Asserted because the lines below index both requests.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/api/trial/status");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].path, "/api/trial/captcha");
  // The captcha request was given no body, yet it posts an empty JSON object; the status request,
  // a GET, sends nothing.
  EXPECT_EQ(requests[1].body, "{}");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  for (const auto& r : requests) EXPECT_EQ(r.header("User-Agent"), "v2rayN/7.0");
}

TEST(TrialProtocol, NoServiceIsANetworkFailure) {
  TrialWorld w;
  auto unreachable = w.service.client_factory_to(1);
  // The whole result is compared, so no other field may be set beside the error. As with a cut
  // body, no log line is written.
  EXPECT_EQ(trial_request(*unreachable, w.log, TrialEndpoint::Verify, "{}"), trial_error("network"));
  EXPECT_TRUE(w.log.lines().empty());
}

// The page's side of a sign-up: the trial commands and import_sub through one
// dispatcher, the engine's HTTP clients reaching the fake service.
struct SignUpWorld {
  // Declared first because the service's folder lies inside this world's own, and the ports built
  // below use its pool and log.
  testing::EngineWorld w;
  FakeService service{w.dir.path / "service", {site_host()}};
  testing::FakeTrialDesk desk;
  std::unique_ptr<HttpClientFactory> http = service.client_factory();
  std::shared_ptr<Engine> e;
  std::optional<CommandDispatcher> d;
  int connects = 0;

  // Stands in for the connection steps: a connect is only counted, so a test can tell that an
  // import asked for one without a core being started.
  struct CountingConnect : testing::TestConnectionSteps {
    explicit CountingConnect(int& connects) : connects(connects) {}
    asio::awaitable<void> run_connect(Engine&) override {
      ++connects;
      co_return;
    }
    int& connects;
  };

  SignUpWorld() {
    desk.install(service);
    // The world gets a plain pointer while `http` stays the owner. It is set before build() makes
    // the engine.
    w.http_factory = http.get();
    e = w.build();
    e->steps.connection = std::make_shared<CountingConnect>(connects);
    CommandBodies bodies = standard_command_bodies(w.log);
    // The trial commands join the standard ones before the set is moved into the dispatcher, so
    // import_sub and the sign-up go through the same one.
    add_trial_commands(bodies, std::make_shared<TrialPorts>(TrialPorts{
                                   *http, w.rt.pool, w.log, std::make_shared<testing::FakeTrialDevice>("d3v1ce")}));
    d.emplace(w.rt.io.get_executor(), w.app, std::move(bodies));
    d->set_engine(e);
  }

  // The answer's text; a failed call fails the test.
  std::string answer(const std::string& name, const nlohmann::json& args) {
    // The reply may come only while the loop runs, so the loop is driven until idle before `got`
    // is read. Still empty then means the command never answered, which is told apart from an
    // answer that is an error.
    std::optional<CommandReply> got;
    d->call(name, args.dump(), [&](CommandReply r) { got = std::move(r); });
    w.rt.run_until_idle();
    if (!got) throw std::runtime_error(name + ": no answer");
    if (!got->has_value()) throw std::runtime_error(name + ": " + got->error());
    // The first star opens the optional, the second the reply's value.
    return **got;
  }
  nlohmann::json call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    return nlohmann::json::parse(answer(name, args));
  }
};

TEST(TrialCommands, SignUpFromTheStatusToTheImportedServiceId) {
  SignUpWorld s;
  const std::string email = "new.user@example.com";

  // Compared as text, so the order of the fields and the nulls for absent ones are checked too.
  EXPECT_EQ(s.answer("trial_status", nlohmann::json::object()),
            R"({"ok":true,"error":null,"retry_after":null,"open":true,"sms_required":false,"days":3,"quota_gb":20,)"
            R"("captcha_id":null,"image":null,"email_masked":null,"cooldown_s":null,"ttl_s":null,"sms":null,)"
            R"("expires_at":null,"mail_sent":null})");

  const auto captcha = s.call("trial_captcha");
  ASSERT_EQ(captcha["ok"], true) << captcha;
  EXPECT_EQ(captcha["captcha_id"], "cap-1");
  EXPECT_TRUE(captcha["image"].get<std::string>().starts_with("data:image/svg+xml;base64,"));

  // A wrong answer first: the same captcha ID must still work with the right answer in the next
  // call.
  const auto wrong = s.call("trial_send_code",
                            {{"email", email}, {"phone", ""}, {"captchaId", "cap-1"}, {"captchaAnswer", "AAAA"}});
  EXPECT_EQ(wrong["error"], "captcha_wrong");

  const auto sent = s.call("trial_send_code", {{"email", "  " + email + " "},
                                               {"phone", ""},
                                               {"captchaId", captcha["captcha_id"]},
                                               {"captchaAnswer", " 7K2P "}});
  ASSERT_EQ(sent["ok"], true) << sent;
  EXPECT_EQ(sent["email_masked"], "n***@example.com");
  EXPECT_EQ(sent["cooldown_s"], 60);
  // The page's names become the service's, captchaId turning into captcha_id. Spaces around the
  // address and the answer are gone, the empty phone is left out, and the device hash comes from
  // the fake device.
  EXPECT_EQ(s.desk.bodies("send-code").back().dump(),
            R"({"captcha_answer":"7K2P","captcha_id":"cap-1","device_hash":"d3v1ce","email":"new.user@example.com","surface":"app"})");

  const auto mails = s.desk.mailbox();
  // One mail after two calls: the attempt with the wrong captcha answer sent none.
  ASSERT_EQ(mails.size(), 1u);
  const auto verified =
      s.call("trial_verify", {{"email", email}, {"phone", ""}, {"emailCode", mails[0].text}, {"smsCode", nullptr}});
  ASSERT_EQ(verified["ok"], true) << verified;
  EXPECT_EQ(verified["mail_sent"], true);
  EXPECT_EQ(verified["expires_at"], 1'900'000'000);

  // The user pastes the mailed ID as it came, and it becomes the active one.
  const std::string mailed = s.desk.mailbox().back().text;
  const auto id = parse_service_id(mailed);
  ASSERT_TRUE(id) << mailed;
  // The space and the newline around the text must not spoil the import. The command answers JSON
  // null, which compares equal to nullptr.
  EXPECT_EQ(s.call("import_sub", {{"input", " " + mailed + "\n"}, {"activate", true}}), nullptr);
  const auto state = s.w.state(*s.e);
  EXPECT_EQ(state.saved.ids, std::vector<std::string>{*id});
  EXPECT_EQ(state.saved.active, 0u);
  // Read back from the credential store, as the engine's state alone would not show that the list
  // was saved.
  const auto saved = load_saved_list(s.w.credentials);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->ids, std::vector<std::string>{*id});
  EXPECT_EQ(saved->active, 0u);
  // One import means one fetch of the subscription and one connect.
  EXPECT_EQ(s.service.requests_to("/sub/" + *id), 1u);
  EXPECT_EQ(s.connects, 1);

  // Neither the address, the codes nor the ID reach the log.
  for (const auto& line : s.w.log.lines()) {
    // The domain is searched for instead of the whole address, so the masked form n***@example.com
    // would be caught as well.
    for (const std::string& secret : {std::string("example.com"), std::string("123456"), *id}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

TEST(TrialCommands, LostIdIsMailedAgain) {
  TrialWorld w;
  const std::string email = "old@example.com";
  // The sign-up comes first so that the desk has an ID to mail again for this address.
  ASSERT_TRUE(run(trial_send_code(w.ports, email, "", "", "")).ok);
  ASSERT_TRUE(run(trial_verify(w.ports, email, "", "123456", std::nullopt)).ok);
  const std::string id = w.desk.mailbox().back().text;

  // An empty captcha answer is refused here, although the sign-up above went through with its
  // captcha fields empty.
  EXPECT_EQ(run(trial_resend_code(w.ports, email, "cap-1", "")), trial_error("bad_input"));
  ASSERT_TRUE(run(trial_resend_code(w.ports, email, "cap-1", "7K2P")).ok);
  ASSERT_TRUE(run(trial_resend_verify(w.ports, " " + email, "123456 ")).ok);
  // The same text as the first mail: the existing ID is sent again, not a new one.
  EXPECT_EQ(w.desk.mailbox().back().text, id);
  // The spaces around the address and the code are trimmed, and neither resend body carries a
  // device hash.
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
  // Read once and reused for every report, so the later refusal comes from moving the desk's clock
  // and not from this one.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string body = R"({"items":[],"need_more":true,"v":1})";

  auto ok = post_report(*client, id, body, now);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 204);

  // This ID was never added to the desk. The refusal is still a response with a status, so the
  // call itself succeeds.
  auto stranger = post_report(*client, "fedcba9876543210", body, now);
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->status, 401);

  // With the desk an hour ahead, the same `now` is 3,600 seconds behind, and a report accepted
  // before is refused.
  desk.clock_ahead = std::chrono::seconds{3600};
  auto stale = post_report(*client, id, body, now);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 401);
  ASSERT_TRUE(stale->date);
  // The offset is the answer's Date against our clock, about 3,600. The five seconds of tolerance
  // cover the time passed since `now` was read.
  const std::int64_t offset = report_clock_offset(*stale->date, now);
  EXPECT_NEAR(static_cast<double>(offset), 3600.0, 5.0);
  // Adding the offset brings the report to the desk's time, and the same ID and body are accepted.
  auto again = post_report(*client, id, body, now + offset);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 204);
  // The first report and the corrected one; the two answered with 401 are not among them.
  EXPECT_EQ(desk.accepted().size(), 2u);
}

}  // namespace
}  // namespace tovan::app
