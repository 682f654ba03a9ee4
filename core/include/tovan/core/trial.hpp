#pragma once
// The free-trial sign-up as the client speaks it: the six requests, the input
// checks made before anything is sent, the request bodies, and the reading of
// every answer into one result that the page receives.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tovan/core/json_record.hpp"
#include "tovan/core/json_value.hpp"

namespace tovan {

enum class TrialEndpoint : std::uint8_t { Status, Captcha, SendCode, Verify, ResendSendCode, ResendVerify };

// "status", "captcha", "send-code", "verify", "resend-id/send-code", "resend-id/verify".
std::string_view trial_path(TrialEndpoint kind);
// 90 s for verify (the service may mail on the spot), 20 s for the rest.
std::chrono::seconds trial_timeout(TrialEndpoint kind);
// "https://<product site>/api/trial/".
std::string trial_base_or_default();

// Answers are read to at most this many bytes.
inline constexpr std::size_t kTrialBodyCap = 65'536;

struct TrialResult {
  bool ok = false;
  std::optional<std::string> error;
  std::optional<std::uint64_t> retry_after;
  std::optional<bool> open;
  std::optional<bool> sms_required;
  std::optional<std::uint32_t> days;
  std::optional<std::uint32_t> quota_gb;
  std::optional<std::string> captcha_id;
  std::optional<std::string> image;  // a data URL
  std::optional<std::string> email_masked;
  std::optional<std::uint64_t> cooldown_s;
  std::optional<std::uint64_t> ttl_s;
  std::optional<bool> sms;
  std::optional<std::int64_t> expires_at;
  std::optional<bool> mail_sent;
  bool operator==(const TrialResult&) const = default;
};

// Compact, every key present in declaration order, null when absent.
std::string trial_result_json(const TrialResult& r);

TrialResult trial_error(std::string code);
TrialResult parse_trial_response(std::uint16_t status, std::string_view body);

// "code", "email", "phone", "captcha_id", "captcha_answer"; any other name fails.
bool validate_trial_field(std::string_view name, std::string_view value);

// The device hash of a machine GUID; none when the GUID fails its check.
std::optional<std::string> trial_device_id(std::string_view guid);

// A JSON string of at most `max_chars` characters without control characters.
std::optional<std::string> bounded_text(const json::Value& value, std::size_t max_chars);

// An SVG picture as "data:image/svg+xml;base64,..."; none for anything else.
std::optional<std::string> captcha_data_url(std::string_view svg);

// The request bodies of the commands, from the page's raw inputs; none when
// an input fails its check (the command then answers "bad_input").
std::optional<std::string> trial_send_code_body(std::string_view email, std::string_view phone,
                                                std::string_view captcha_id, std::string_view captcha_answer,
                                                const std::optional<std::string>& device_hash);
std::optional<std::string> trial_resend_code_body(std::string_view email, std::string_view captcha_id,
                                                  std::string_view captcha_answer);
std::optional<std::string> trial_verify_body(std::string_view email, std::string_view phone,
                                             std::string_view email_code, const std::optional<std::string>& sms_code,
                                             const std::optional<std::string>& device_hash);
std::optional<std::string> trial_resend_verify_body(std::string_view email, std::string_view email_code);

}  // namespace tovan

namespace tovan::json {

template <>
struct Record<TrialResult> {
  using T = TrialResult;
  static constexpr std::string_view name = "TrialResult";
  static constexpr auto fields = std::tuple{
      field("ok", &T::ok),
      field("error", &T::error),
      field("retry_after", &T::retry_after),
      field("open", &T::open),
      field("sms_required", &T::sms_required),
      field("days", &T::days),
      field("quota_gb", &T::quota_gb),
      field("captcha_id", &T::captcha_id),
      field("image", &T::image),
      field("email_masked", &T::email_masked),
      field("cooldown_s", &T::cooldown_s),
      field("ttl_s", &T::ttl_s),
      field("sms", &T::sms),
      field("expires_at", &T::expires_at),
      field("mail_sent", &T::mail_sent),
  };
};

}  // namespace tovan::json
