/*
 * Builds the JSON bodies of trial requests and reads the service's answers. The body builders trim
 * what the user typed, check it with validate_trial_field and return nullopt instead of a body
 * when a field fails. parse_trial_response turns a status and body into a TrialResult, where
 * failures carry a short error code and successes carry the optional fields that had the right
 * type and range.
 */
#include "tovan/core/trial.hpp"

#include <algorithm>
#include <map>

#include "base64.hpp"
#include "tovan/core/contact_links.hpp"
#include "tovan/core/digest.hpp"
#include "tovan/core/json.hpp"
#include "tovan/core/utf8.hpp"

namespace tovan {

// The paths have no leading slash, since the base from trial_base_or_default ends with one. The
// final return covers values outside the enumerators.
std::string_view trial_path(TrialEndpoint kind) {
  switch (kind) {
    case TrialEndpoint::Status: return "status";
    case TrialEndpoint::Captcha: return "captcha";
    case TrialEndpoint::SendCode: return "send-code";
    case TrialEndpoint::Verify: return "verify";
    case TrialEndpoint::ResendSendCode: return "resend-id/send-code";
    case TrialEndpoint::ResendVerify: return "resend-id/verify";
  }
  return "status";
}

std::chrono::seconds trial_timeout(TrialEndpoint kind) {
  return kind == TrialEndpoint::Verify ? std::chrono::seconds{90} : std::chrono::seconds{20};
}

std::string trial_base_or_default() { return std::string(contacts::kSiteBase) + "/api/trial/"; }

std::string trial_result_json(const TrialResult& r) { return json::to_compact(r); }

TrialResult trial_error(std::string code) {
  TrialResult r;
  r.error = std::move(code);
  return r;
}

namespace {

// Limits codes taken from the service to short lowercase words; anything else is replaced by a
// code derived from the status.
bool valid_error_code(std::string_view code) {
  return !code.empty() && code.size() <= 32 &&
         std::all_of(code.begin(), code.end(), [](char c) { return c == '_' || (c >= 'a' && c <= 'z'); });
}

// A non-negative integer; a literal too large for 64 bits reads as the
// largest value, for the fields that clamp.
std::optional<std::uint64_t> read_count(const json::Value* v, bool saturate) {
  if (!v) return std::nullopt;
  if (const auto* u = v->if_uint()) return *u;
  // is_big_integer is tested before if_float is dereferenced. A large negative literal yields
  // nothing, as other negative numbers do.
  if (saturate && v->is_big_integer() && *v->if_float() > 0) return UINT64_MAX;
  return std::nullopt;
}

std::optional<std::uint64_t> read_clamped(const json::Value* v, std::uint64_t max) {
  auto n = read_count(v, true);
  if (n) n = std::min(*n, max);
  return n;
}

// Values beyond 32 bits are dropped, not clamped, so a field is either exact or unset.
std::optional<std::uint32_t> read_u32(const json::Value* v) {
  const auto n = read_count(v, false);
  if (!n || *n > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::optional<std::int64_t> read_i64(const json::Value* v) {
  if (!v) return std::nullopt;
  if (const auto* i = v->if_int()) return *i;
  // A positive number may be held as unsigned, so that form is tried too, up to the largest signed
  // value.
  if (const auto* u = v->if_uint(); u && *u <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}

std::optional<bool> read_bool(const json::Value* v) {
  if (!v) return std::nullopt;
  if (const auto* b = v->if_bool()) return *b;
  return std::nullopt;
}

// Zero becomes 1, so a wait that was given never reads as no wait; the upper bound is 86400.
std::optional<std::uint64_t> read_retry_after(const json::Value* v) {
  auto n = read_clamped(v, 86'400);
  if (n && *n == 0) n = 1;
  return n;
}

// `json_object` tells an answer in the service's own format from some other page: 503 means
// "paused" only with a JSON object, and 413 means "bad_request" only without one.
std::string_view code_for_status(std::uint16_t status, bool json_object) {
  if (status == 400) return "bad_request";
  if (status == 413 && !json_object) return "bad_request";
  if (status == 429) return "rate_limited";
  if (status == 503 && json_object) return "paused";
  return "unavailable";
}

}  // namespace

TrialResult parse_trial_response(std::uint16_t status, std::string_view body) {
  const auto parsed = json::parse_lenient(body);
  if (!parsed || !parsed->if_object()) return trial_error(std::string(code_for_status(status, false)));
  const json::Value& doc = *parsed;
  const json::Value* ok = doc.find("ok");
  // Success needs both a true "ok" and a status from 200 to 299; either alone is treated as a
  // failure.
  const bool success = ok && ok->if_bool() && *ok->if_bool() && status >= 200 && status <= 299;
  if (!success) {
    TrialResult r;
    const json::Value* error = doc.find("error");
    const std::string* code = error ? error->if_string() : nullptr;
    // The service's own code wins if it is well formed. A 200 answer with "ok" false and no usable
    // code becomes "unavailable".
    r.error = code && valid_error_code(*code) ? *code : std::string(code_for_status(status, true));
    r.retry_after = read_retry_after(doc.find("retry_after"));
    return r;
  }
  TrialResult r;
  r.ok = true;
  r.open = read_bool(doc.find("open"));
  r.sms_required = read_bool(doc.find("sms_required"));
  r.days = read_u32(doc.find("days"));
  r.quota_gb = read_u32(doc.find("quota_gb"));
  if (const auto* id = doc.find("id")) r.captcha_id = bounded_text(*id, 64);
  // The mere presence of "svg", whatever its type, marks a captcha answer, so the pointer is kept
  // for the completeness check at the end.
  const json::Value* svg = doc.find("svg");
  if (svg && svg->if_string()) r.image = captcha_data_url(*svg->if_string());
  if (const auto* masked = doc.find("email_masked")) r.email_masked = bounded_text(*masked, 260);
  r.cooldown_s = read_clamped(doc.find("cooldown_s"), 3'600);
  // Has no upper bound, so a literal too large for 64 bits leaves the field unset.
  r.ttl_s = read_count(doc.find("ttl_s"), false);
  r.sms = read_bool(doc.find("sms"));
  r.expires_at = read_i64(doc.find("expires_at"));
  r.mail_sent = read_bool(doc.find("mail_sent"));
  // A captcha answer is whole or useless: the page cannot show half of it.
  if (svg && (!r.captcha_id || !r.image)) return trial_error("unavailable");
  return r;
}

// Counts code points, not bytes, and refuses control characters. Text that is too long is rejected
// whole, never cut; an empty string is accepted.
std::optional<std::string> bounded_text(const json::Value& value, std::size_t max_chars) {
  const std::string* text = value.if_string();
  if (!text) return std::nullopt;
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text->size()) {
    const char32_t c = utf8::next(*text, pos);
    if (++count > max_chars || c < 0x20 || (c >= 0x7f && c <= 0x9f)) return std::nullopt;
  }
  return *text;
}

// The size limit applies to the raw bytes, before base64 makes them about a third longer. Leading
// white space is skipped for the check only and stays in the encoded data.
std::optional<std::string> captcha_data_url(std::string_view svg) {
  if (svg.size() > 32'768) return std::nullopt;
  std::size_t pos = 0;
  while (pos < svg.size()) {
    std::size_t next = pos;
    if (!utf8::is_white_space(utf8::next(svg, next))) break;
    pos = next;
  }
  // Blank or empty input fails here too, since substr at the end gives an empty view. An image
  // that opens with an XML declaration is also refused.
  if (svg.substr(pos, 4) != "<svg") return std::nullopt;
  return "data:image/svg+xml;base64," + encode_base64(svg);
}

// Trimming and lowering come before hashing, so the same GUID in another letter case gives the
// same ID. Hyphens are allowed but braces are not. The fixed prefix is part of the hashed text, so
// changing it changes every device ID.
std::optional<std::string> trial_device_id(std::string_view guid) {
  std::string text(utf8::trim(guid));
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (text.size() < 8 || text.size() > 64) return std::nullopt;
  const bool hex = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
  });
  if (!hex) return std::nullopt;
  return digest_hex("morvek-trial-v1:" + text);
}

// Lengths are in code points, and values are checked as given, so callers trim first where blanks
// are allowed. An unknown field name is refused.
bool validate_trial_field(std::string_view name, std::string_view value) {
  const std::u32string chars = utf8::to_u32(value);
  const auto n = chars.size();
  auto all = [&chars](auto pred) { return std::all_of(chars.begin(), chars.end(), pred); };
  auto digit = [](char32_t c) { return c >= U'0' && c <= U'9'; };
  auto alnum = [digit](char32_t c) { return digit(c) || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); };
  if (name == "code") return n == 6 && all(digit);
  // A loose check: "a@b" passes, as only the '@', the length and the absence of white space
  // matter.
  if (name == "email") {
    return n >= 3 && n <= 254 && chars.find(U'@') != std::u32string::npos &&
           all([](char32_t c) { return !utf8::is_white_space(c); });
  }
  if (name == "phone") {
    return n >= 5 && n <= 32 && all([digit](char32_t c) {
             return digit(c) || c == U' ' || c == U'+' || c == U'-' || c == U'(' || c == U')';
           });
  }
  if (name == "captcha_id") {
    return n >= 1 && n <= 64 && all([alnum](char32_t c) { return alnum(c) || c == U'-' || c == U'_'; });
  }
  if (name == "captcha_answer") return n >= 1 && n <= 16 && all(alnum);
  return false;
}

namespace {

using Body = std::map<std::string, std::string>;  // keys in ascending byte order

std::string body_text(const Body& body) { return json::to_compact(body); }

}  // namespace

// A blank phone is left out of the body, but one that was typed and fails its check stops the
// request.
std::optional<std::string> trial_send_code_body(std::string_view email, std::string_view phone,
                                                std::string_view captcha_id, std::string_view captcha_answer,
                                                const std::optional<std::string>& device_hash) {
  const std::string_view mail = utf8::trim(email);
  const std::string_view tel = utf8::trim(phone);
  if (!validate_trial_field("email", mail)) return std::nullopt;
  Body body{{"email", std::string(mail)}, {"surface", "app"}};
  if (!tel.empty()) {
    if (!validate_trial_field("phone", tel)) return std::nullopt;
    body["phone"] = tel;
  }
  // The captcha goes in as a pair: when either half is given, both must pass, and with neither the
  // body has no captcha keys.
  if (!captcha_id.empty() || !captcha_answer.empty()) {
    // The id is the service's own token: checked as given, never trimmed.
    const std::string_view answer = utf8::trim(captcha_answer);
    if (!validate_trial_field("captcha_id", captcha_id) || !validate_trial_field("captcha_answer", answer)) {
      return std::nullopt;
    }
    body["captcha_id"] = captcha_id;
    body["captcha_answer"] = answer;
  }
  if (device_hash) body["device_hash"] = *device_hash;
  return body_text(body);
}

// Unlike trial_send_code_body, this one requires the captcha, so an empty id or answer gives
// nullopt.
std::optional<std::string> trial_resend_code_body(std::string_view email, std::string_view captcha_id,
                                                  std::string_view captcha_answer) {
  const std::string_view mail = utf8::trim(email);
  const std::string_view answer = utf8::trim(captcha_answer);
  if (!validate_trial_field("email", mail) || !validate_trial_field("captcha_id", captcha_id) ||
      !validate_trial_field("captcha_answer", answer)) {
    return std::nullopt;
  }
  return body_text({{"email", std::string(mail)},
                    {"captcha_id", std::string(captcha_id)},
                    {"captcha_answer", std::string(answer)}});
}

// The email code is mandatory and the SMS code optional; both must be exactly six ASCII digits
// after trimming.
std::optional<std::string> trial_verify_body(std::string_view email, std::string_view phone,
                                             std::string_view email_code, const std::optional<std::string>& sms_code,
                                             const std::optional<std::string>& device_hash) {
  const std::string_view mail = utf8::trim(email);
  const std::string_view tel = utf8::trim(phone);
  const std::string_view code = utf8::trim(email_code);
  if (!validate_trial_field("email", mail) || !validate_trial_field("code", code)) return std::nullopt;
  Body body{{"email", std::string(mail)}, {"email_code", std::string(code)}, {"surface", "app"}};
  if (!tel.empty()) {
    if (!validate_trial_field("phone", tel)) return std::nullopt;
    body["phone"] = tel;
  }
  if (sms_code) {
    const std::string_view sms = utf8::trim(*sms_code);
    // A blank SMS code counts as not given, so an untouched input field does not block the
    // request.
    if (!sms.empty()) {
      if (!validate_trial_field("code", sms)) return std::nullopt;
      body["sms_code"] = sms;
    }
  }
  if (device_hash) body["device_hash"] = *device_hash;
  return body_text(body);
}

std::optional<std::string> trial_resend_verify_body(std::string_view email, std::string_view email_code) {
  const std::string_view mail = utf8::trim(email);
  const std::string_view code = utf8::trim(email_code);
  if (!validate_trial_field("email", mail) || !validate_trial_field("code", code)) return std::nullopt;
  return body_text({{"email", std::string(mail)}, {"email_code", std::string(code)}});
}

}  // namespace tovan
