/*
 * Runs the trial commands against a fake HTTP layer, a fake device and a recording log, then
 * checks the request sent, the result and the log line. A command is a coroutine built over the
 * fixture's ports, so nothing happens until the virtual runtime runs it. The fixture starts with a
 * successful reply for six paths, and a test replaces a reply before running the command that
 * should meet it. Call lists, log lines and device reads add up inside one fixture, which is why
 * the table tests build a new one for each case.
 */
#include <gtest/gtest.h>

#include "../support/fake_http.hpp"
#include "../support/fake_trial_device.hpp"
#include "../support/recording_log.hpp"
#include "../support/virtual_runtime.hpp"
#include "tovan/app/trial/trial_client.hpp"

namespace tovan::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpReply;

const std::string kBase = "https://tovan.app/api/trial/";

// Members are initialised in declaration order, so ports has to stay below the four members it is
// built from.
struct TrialFixture {
  testing::VirtualRuntime rt;
  testing::FakeHttp http;
  testing::RecordingLog log;
  std::shared_ptr<testing::FakeTrialDevice> device = std::make_shared<testing::FakeTrialDevice>("hash");
  TrialPorts ports{http, rt.pool, log, device};

  // A later http.on for the same URL replaces the reply set here, which is how tests swap in
  // failures and odd bodies.
  TrialFixture() {
    for (const char* path : {"status", "captcha", "send-code", "verify", "resend-id/send-code", "resend-id/verify"}) {
      http.on(kBase + path, FakeHttpReply::ok(R"({"ok":true})"));
    }
  }
  // Comparing the serialised text pins the key order and the explicit nulls as well as the values.
  std::string json(asio::awaitable<TrialResult> a) { return trial_result_json(rt.run(std::move(a))); }
  // Needs at least one earlier request, since back() on an empty list is undefined.
  std::string sent_body() const { return http.calls().back().request.body; }
};

// A bare {"ok":true} from the server still yields all fifteen keys, with null for each one the
// reply did not contain.
constexpr std::string_view kOk =
    R"({"ok":true,"error":null,"retry_after":null,"open":null,"sms_required":null,"days":null,"quota_gb":null,)"
    R"("captcha_id":null,"image":null,"email_masked":null,"cooldown_s":null,"ttl_s":null,"sms":null,)"
    R"("expires_at":null,"mail_sent":null})";
constexpr std::string_view kBadInput =
    R"({"ok":false,"error":"bad_input","retry_after":null,"open":null,"sms_required":null,"days":null,)"
    R"("quota_gb":null,"captcha_id":null,"image":null,"email_masked":null,"cooldown_s":null,"ttl_s":null,)"
    R"("sms":null,"expires_at":null,"mail_sent":null})";

TEST(TrialCommands, EachCommandMakesItsOneRequest) {
  struct Case {
    const char* what;
    std::function<asio::awaitable<TrialResult>(TrialPorts&)> command;
    std::string path;
    std::string method;
    std::string body;
    std::chrono::milliseconds timeout;
  };
  // Arguments passed as empty strings are left out of the body rather than sent as "", and the
  // keys come out in alphabetical order. Verify is the one command here with a 90 s timeout; the
  // others get 20 s.
  const std::vector<Case> cases{
      {"status", [](TrialPorts& p) { return trial_status(p); }, "status", "GET", "", 20s},
      {"captcha", [](TrialPorts& p) { return trial_captcha(p); }, "captcha", "POST", "{}", 20s},
      {"send code", [](TrialPorts& p) { return trial_send_code(p, "a@b.c", "", "", ""); }, "send-code", "POST",
       R"({"device_hash":"hash","email":"a@b.c","surface":"app"})", 20s},
      {"resend code", [](TrialPorts& p) { return trial_resend_code(p, "a@b.c", "c1", "x9"); }, "resend-id/send-code",
       "POST", R"({"captcha_answer":"x9","captcha_id":"c1","email":"a@b.c"})", 20s},
      {"verify", [](TrialPorts& p) { return trial_verify(p, "a@b.c", "", "123456", std::nullopt); }, "verify", "POST",
       R"({"device_hash":"hash","email":"a@b.c","email_code":"123456","surface":"app"})", 90s},
      {"resend verify", [](TrialPorts& p) { return trial_resend_verify(p, "a@b.c", "123456"); }, "resend-id/verify",
       "POST", R"({"email":"a@b.c","email_code":"123456"})", 20s},
  };
  for (const auto& c : cases) {
    TrialFixture f;
    auto command = c.command;
    EXPECT_EQ(f.json(command(f.ports)), kOk) << c.what;
    const auto calls = f.http.calls();
    ASSERT_EQ(calls.size(), 1u) << c.what;
    const auto& call = calls[0];
    EXPECT_EQ(call.request.url, kBase + c.path) << c.what;
    EXPECT_EQ(call.request.method, c.method) << c.what;
    EXPECT_EQ(call.request.body, c.body) << c.what;
    EXPECT_EQ(call.request.timeout, c.timeout) << c.what;
    EXPECT_EQ(call.options.route, ProxyRoute::Environment) << c.what;  // a fresh general client
    // Comparing the whole list shows that the line holds the path and the outcome alone, without
    // the e-mail address or the code.
    EXPECT_EQ(f.log.lines(), std::vector<std::string>{"INFO trial " + c.path + " -> ok"}) << c.what;
  }
}

TEST(TrialCommands, BadInputSendsNothingAndLogsNothing) {
  struct Case {
    const char* what;
    std::function<asio::awaitable<TrialResult>(TrialPorts&)> command;
  };
  // A captcha id with a leading blank is refused, not trimmed, and an answer made of one blank
  // counts as missing. The full-width digits look like a six-digit code but are not ASCII digits.
  const std::vector<Case> cases{
      {"answer without captcha", [](TrialPorts& p) { return trial_send_code(p, "a@b.c", "", "", "x9"); }},
      {"padded captcha id", [](TrialPorts& p) { return trial_send_code(p, "a@b.c", "", " c1", "x9"); }},
      {"blank inside e-mail", [](TrialPorts& p) { return trial_send_code(p, "a @b.c", "", "", ""); }},
      {"bad phone", [](TrialPorts& p) { return trial_verify(p, "a@b.c", "555.1234", "123456", std::nullopt); }},
      {"five-digit sms", [](TrialPorts& p) { return trial_verify(p, "a@b.c", "", "123456", "12345"); }},
      {"full-width code", [](TrialPorts& p) { return trial_verify(p, "a@b.c", "", "１２３４５６", std::nullopt); }},
      {"resend without answer", [](TrialPorts& p) { return trial_resend_code(p, "a@b.c", "c1", " "); }},
      {"resend verify short code", [](TrialPorts& p) { return trial_resend_verify(p, "a@b.c", "12345"); }},
  };
  for (const auto& c : cases) {
    TrialFixture f;
    auto command = c.command;
    EXPECT_EQ(f.json(command(f.ports)), kBadInput) << c.what;
    EXPECT_TRUE(f.http.calls().empty()) << c.what;
    EXPECT_TRUE(f.log.lines().empty()) << c.what;
    // Zero reads means the input is refused before the device hash is looked up.
    EXPECT_EQ(f.device->reads, 0) << c.what;
  }
}

TEST(TrialCommands, DeviceHashOnlyWhereItBelongs) {
  TrialFixture f;
  f.rt.run(trial_resend_verify(f.ports, "a@b.c", "123456"));
  f.rt.run(trial_resend_code(f.ports, "a@b.c", "c1", "x9"));
  EXPECT_EQ(f.device->reads, 0);
  for (const auto& c : f.http.calls()) EXPECT_EQ(c.request.body.find("device_hash"), std::string::npos);

  f.device->hash.reset();  // the machine GUID cannot be read
  // Blanks around the e-mail and the code are trimmed, and an SMS code of two blanks counts as
  // absent. With no hash to read, the key is dropped from the body and the command still sends its
  // request.
  f.rt.run(trial_verify(f.ports, " a@b.c ", "", " 123456 ", "  "));
  EXPECT_EQ(f.sent_body(), R"({"email":"a@b.c","email_code":"123456","surface":"app"})");
  EXPECT_EQ(f.device->reads, 1);
}

TEST(TrialCommands, TransportFailuresAreNetworkWithoutALogLine) {
  for (auto kind : {TransportError::Timeout, TransportError::Connect, TransportError::Network}) {
    TrialFixture f;
    f.http.on(kBase + "verify", FakeHttpReply::failure(kind));
    EXPECT_EQ(f.rt.run(trial_verify(f.ports, "a@b.c", "", "123456", std::nullopt)), trial_error("network"));
    EXPECT_TRUE(f.log.lines().empty());
  }
  TrialFixture f;
  // The reply starts well and breaks inside the JSON. The lost transfer decides the result, so
  // this is "network" and not a complaint about unreadable JSON.
  FakeHttpReply cut = FakeHttpReply::ok(R"({"ok":tr)");
  cut.fail_after_body = TransportError::Timeout;
  f.http.on(kBase + "status", cut);
  EXPECT_EQ(f.rt.run(trial_status(f.ports)), trial_error("network"));
}

TEST(TrialCommands, TheCapHoldsAcrossChunks) {
  TrialFixture f;
  FakeHttpReply big;
  // 40,000 + 25,536 + 2 = 65,538 bytes, two over 65,536. Neither chunk passes that size alone, so
  // the cap has to count the running total.
  big.chunks = {std::string(40'000, ' '), std::string(25'536, ' ') + "{}"};
  f.http.on(kBase + "status", big);
  EXPECT_EQ(f.rt.run(trial_status(f.ports)), trial_error("unavailable"));
  big.chunks = {std::string(40'000, ' '), std::string(25'534, ' ') + "{}"};
  f.http.on(kBase + "status", big);
  EXPECT_EQ(f.rt.run(trial_status(f.ports)), trial_error("unavailable"));  // 65,536 bytes of an empty object
  // Both runs return the same error, so the log tells them apart: two runs leave one line.
  EXPECT_EQ(f.log.lines(), std::vector<std::string>{"INFO trial status -> unavailable"});
}

}  // namespace
}  // namespace tovan::app
