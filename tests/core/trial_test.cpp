#include "tovan/core/trial.hpp"

#include <gtest/gtest.h>

namespace tovan {
namespace {

TEST(TrialEndpoints, PathsAndTimeouts) {
  EXPECT_EQ(trial_base_or_default(), "https://tovan.app/api/trial/");
  struct Case {
    TrialEndpoint kind;
    std::string_view path;
    int seconds;
  };
  for (const auto& c : std::vector<Case>{{TrialEndpoint::Status, "status", 20},
                                         {TrialEndpoint::Captcha, "captcha", 20},
                                         {TrialEndpoint::SendCode, "send-code", 20},
                                         {TrialEndpoint::Verify, "verify", 90},
                                         {TrialEndpoint::ResendSendCode, "resend-id/send-code", 20},
                                         {TrialEndpoint::ResendVerify, "resend-id/verify", 20}}) {
    EXPECT_EQ(trial_path(c.kind), c.path);
    EXPECT_EQ(trial_timeout(c.kind).count(), c.seconds) << c.path;
  }
}

TEST(TrialResultJson, EveryKeyInOrderNullWhenAbsent) {
  EXPECT_EQ(trial_result_json(trial_error("bad_input")),
            R"({"ok":false,"error":"bad_input","retry_after":null,"open":null,"sms_required":null,"days":null,)"
            R"("quota_gb":null,"captcha_id":null,"image":null,"email_masked":null,"cooldown_s":null,"ttl_s":null,)"
            R"("sms":null,"expires_at":null,"mail_sent":null})");
  TrialResult r;
  r.ok = true;
  r.open = true;
  r.days = 3;
  r.expires_at = -1;
  r.mail_sent = false;
  EXPECT_EQ(trial_result_json(r),
            R"({"ok":true,"error":null,"retry_after":null,"open":true,"sms_required":null,"days":3,)"
            R"("quota_gb":null,"captcha_id":null,"image":null,"email_masked":null,"cooldown_s":null,"ttl_s":null,)"
            R"("sms":null,"expires_at":-1,"mail_sent":false})");
}

TEST(TrialAnswer, FailuresMapToShortCodes) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string code;
    std::optional<std::uint64_t> retry_after;
  };
  const std::vector<Case> cases{
      {200, "{}", "unavailable", {}},
      {200, "<html>", "unavailable", {}},
      {200, "[1]", "unavailable", {}},
      {200, R"({"ok":1})", "unavailable", {}},
      {200, R"({"ok":"true","error":"nope"})", "nope", {}},
      {400, "<html>", "bad_request", {}},
      {413, "<html>", "bad_request", {}},
      {413, "{}", "unavailable", {}},
      {429, "oops", "rate_limited", {}},
      {503, "<html>", "unavailable", {}},
      {503, "{}", "paused", {}},
      {503, R"({"error":"Closed"})", "paused", {}},
      {500, "{}", "unavailable", {}},
      {400, R"({"ok":true})", "bad_request", {}},  // a true "ok" needs a 2xx
      {429, R"({"error":"slow_down","retry_after":0})", "slow_down", 1},
      {429, R"({"error":"Slow_down","retry_after":100000})", "rate_limited", 86400},
      {429, R"({"error":"slow-down","retry_after":-5})", "rate_limited", {}},
      {429, R"({"error":"abcdefghijklmnopqrstuvwxyzabcdefg","retry_after":2.5})", "rate_limited", {}},
      {429, R"({"error":"abcdefghijklmnopqrstuvwxyzabcdef","retry_after":"9"})", "abcdefghijklmnopqrstuvwxyzabcdef",
       {}},
      {429, R"({"error":"x","retry_after":1.5e3})", "x", {}},
      {429, R"({"error":"x","retry_after":99999999999999999999999})", "x", 86400},
      {200, R"({"ok":false,"error":"email_taken","days":3,"cooldown_s":5})", "email_taken", {}},
  };
  for (const auto& c : cases) {
    const TrialResult r = parse_trial_response(c.status, c.body);
    TrialResult want = trial_error(c.code);
    want.retry_after = c.retry_after;
    EXPECT_EQ(r, want) << c.status << " " << c.body << " -> " << trial_result_json(r);
  }
}

TEST(TrialAnswer, SuccessReadsEachFieldWithinItsLimits) {
  const std::string masked_261(261, 'a');
  const auto r = parse_trial_response(
      200, R"({"ok":true,"open":true,"sms_required":false,"days":7,"quota_gb":4294967295,"email_masked":"a***@b.c",)"
           R"("cooldown_s":7200,"ttl_s":600,"sms":true,"expires_at":-9,"mail_sent":true,"retry_after":5,"error":"x"})");
  TrialResult want;
  want.ok = true;
  want.open = true;
  want.sms_required = false;
  want.days = 7;
  want.quota_gb = 4294967295u;
  want.email_masked = "a***@b.c";
  want.cooldown_s = 3600;
  want.ttl_s = 600;
  want.sms = true;
  want.expires_at = -9;
  want.mail_sent = true;
  EXPECT_EQ(r, want) << trial_result_json(r);

  const auto odd = parse_trial_response(
      200, R"({"ok":true,"open":1,"days":4294967296,"quota_gb":-1,"email_masked":")" + masked_261 +
               R"(","ttl_s":-1,"expires_at":1.5,"sms":"yes","cooldown_s":0})");
  TrialResult odd_want;
  odd_want.ok = true;
  odd_want.cooldown_s = 0;
  EXPECT_EQ(odd, odd_want) << trial_result_json(odd);
  EXPECT_FALSE(parse_trial_response(200, R"({"ok":true,"email_masked":"a\nb"})").email_masked);
  EXPECT_FALSE(parse_trial_response(200, R"({"ok":true,"email_masked":"a\u0085b"})").email_masked);
  EXPECT_EQ(parse_trial_response(200, R"({"ok":true,"email_masked":""})").email_masked, "");
  EXPECT_EQ(parse_trial_response(200, R"({"ok":true,"expires_at":9223372036854775807})").expires_at, INT64_MAX);
  EXPECT_FALSE(parse_trial_response(200, R"({"ok":true,"expires_at":9223372036854775808})").expires_at);
}

TEST(TrialAnswer, CaptchaIsWholeOrUnavailable) {
  const auto r = parse_trial_response(201, R"({"ok":true,"id":"c-1_x","svg":"  <svg xmlns='x'/>"})");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.captcha_id, "c-1_x");
  EXPECT_EQ(r.image, "data:image/svg+xml;base64,ICA8c3ZnIHhtbG5zPSd4Jy8+");

  for (const char* body : {R"({"ok":true,"id":"c","svg":"<html><svg/>"})",
                                 R"({"ok":true,"svg":"<svg/>"})",
                                 R"({"ok":true,"id":"c","svg":7})",
                                 R"({"ok":true,"id":"c","svg":null})",
                                 R"({"ok":true,"id":"c\u0001","svg":"<svg/>"})"}) {
    EXPECT_EQ(parse_trial_response(200, body), trial_error("unavailable")) << body;
  }
  const auto plain = parse_trial_response(200, R"({"ok":true,"open":false})");
  EXPECT_TRUE(plain.ok);
  EXPECT_FALSE(plain.image);
}

TEST(TrialAnswer, CaptchaPictureLimits) {
  EXPECT_TRUE(captcha_data_url("<svg>"));
  EXPECT_TRUE(captcha_data_url("\n\t <svg" + std::string(32'761, ' ')));
  EXPECT_FALSE(captcha_data_url("<svg" + std::string(32'765, ' ')));
  EXPECT_FALSE(captcha_data_url("<SVG>"));
  EXPECT_FALSE(captcha_data_url("<?xml?><svg>"));
  EXPECT_FALSE(captcha_data_url(""));
}

TEST(TrialFields, Checks) {
  struct Case {
    std::string_view name;
    std::string value;
    bool ok;
  };
  const std::vector<Case> cases{
      {"code", "012345", true},
      {"code", "01234", false},
      {"code", "0123456", false},
      {"code", "０１２３４５", false},
      {"code", "01234a", false},
      {"email", "a@b", true},
      {"email", "@@", false},
      {"email", "ab.c", false},
      {"email", "a b@c", false},
      {"email", "a\u3000b@c", false},
      {"email", "用户@例子.中国", true},
      {"email", std::string(251, 'a') + "@b.c", false},
      {"email", std::string(250, 'a') + "@b.", true},
      {"phone", "+1 (555) 123-4567", true},
      {"phone", "1234", false},
      {"phone", "12345", true},
      {"phone", std::string(33, '1'), false},
      {"phone", "555.1234", false},
      {"phone", "555x1234", false},
      {"phone", "１２３４５", false},
      {"captcha_id", "a-Z_9", true},
      {"captcha_id", " a", false},
      {"captcha_id", "", false},
      {"captcha_id", std::string(65, 'a'), false},
      {"captcha_answer", "Ab3", true},
      {"captcha_answer", "a b", false},
      {"captcha_answer", std::string(17, 'a'), false},
      {"nickname", "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_trial_field(c.name, c.value), c.ok) << c.name << " " << c.value;
}

TEST(TrialDevice, GuidIsTrimmedLowercasedAndChecked) {
  const std::string want = "a7c49658e6a384d05792413a4a6c4b23a05b9162a490dadeed582c4193fd247b";
  EXPECT_EQ(trial_device_id("c0ffee00-1234-abcd-ef00-0123456789ab"), want);
  EXPECT_EQ(trial_device_id("  C0FFEE00-1234-ABCD-EF00-0123456789AB\n"), want);
  EXPECT_FALSE(trial_device_id("{c0ffee00-1234-abcd-ef00-0123456789ab}"));
  EXPECT_FALSE(trial_device_id("abc-123"));
  EXPECT_FALSE(trial_device_id(std::string(65, 'a')));
  EXPECT_TRUE(trial_device_id(std::string(64, 'a')));
  EXPECT_FALSE(trial_device_id("g0ffee00"));
}

TEST(TrialBodies, SendCode) {
  const std::optional<std::string> hash = "h";
  EXPECT_EQ(trial_send_code_body(" a@b.c ", "", "", "", hash), R"({"device_hash":"h","email":"a@b.c","surface":"app"})");
  EXPECT_EQ(trial_send_code_body("a@b.c", " +1 555 ", "c-1", " Ab3 ", std::nullopt),
            R"({"captcha_answer":"Ab3","captcha_id":"c-1","email":"a@b.c","phone":"+1 555","surface":"app"})");
  EXPECT_FALSE(trial_send_code_body("a@b.c", "", "", "Ab3", hash));     // an answer without its captcha
  EXPECT_FALSE(trial_send_code_body("a@b.c", "", " c-1", "Ab3", hash));  // the id is never trimmed
  EXPECT_FALSE(trial_send_code_body("a @b.c", "", "", "", hash));
  EXPECT_FALSE(trial_send_code_body("a@b.c", "12", "", "", hash));
  EXPECT_EQ(trial_send_code_body("a@b.c", "   ", "", "", std::nullopt), R"({"email":"a@b.c","surface":"app"})");
}

TEST(TrialBodies, VerifyAndResends) {
  const std::optional<std::string> hash = "h";
  EXPECT_EQ(trial_verify_body(" a@b.c", "", " 123456 ", std::nullopt, hash),
            R"({"device_hash":"h","email":"a@b.c","email_code":"123456","surface":"app"})");
  for (const std::optional<std::string>& blank : {std::optional<std::string>{}, std::optional<std::string>{""},
                                                 std::optional<std::string>{"  "}}) {
    EXPECT_EQ(trial_verify_body("a@b.c", "", "123456", blank, std::nullopt),
              R"({"email":"a@b.c","email_code":"123456","surface":"app"})");
  }
  EXPECT_EQ(trial_verify_body("a@b.c", "12345", "123456", " 654321", std::nullopt),
            R"({"email":"a@b.c","email_code":"123456","phone":"12345","sms_code":"654321","surface":"app"})");
  EXPECT_FALSE(trial_verify_body("a@b.c", "", "123456", "12345", hash));
  EXPECT_FALSE(trial_verify_body("a@b.c", "", "１２３４５６", std::nullopt, hash));
  EXPECT_FALSE(trial_verify_body("ab", "", "123456", std::nullopt, hash));

  EXPECT_EQ(trial_resend_code_body(" a@b.c ", "c-1", " x1 "),
            R"({"captcha_answer":"x1","captcha_id":"c-1","email":"a@b.c"})");
  EXPECT_FALSE(trial_resend_code_body("a@b.c", "", "x1"));
  EXPECT_FALSE(trial_resend_code_body("a@b.c", "c-1", ""));
  EXPECT_EQ(trial_resend_verify_body("a@b.c ", " 000111"), R"({"email":"a@b.c","email_code":"000111"})");
  EXPECT_FALSE(trial_resend_verify_body("a@b.c", "00011"));
}

}  // namespace
}  // namespace tovan
