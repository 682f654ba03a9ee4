/*
 * Talks to the trial service: each coroutine checks and builds its request body, then runs the
 * blocking exchange on a pool and returns the parsed result. All of them end in trial_request,
 * which turns transport failures into the same TrialResult that the service's own answers use. Bad
 * input is refused before anything is sent. The jobs refer to the caller's TrialPorts, which must
 * stay alive until the awaited call is done.
 */
#include "tovan/app/trial/trial_client.hpp"

#include <fmt/format.h>

#include "tovan/platform/network_identity.hpp"

// GCC 12 takes the coroutine frame's own operator delete for a mismatch
// when it inlines the frame's destruction (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tovan::app {

namespace {

// Collects the answer up to kTrialBodyCap bytes, so that an oversized one cannot fill the memory.
class CappedBody final : public HttpBodySink {
 public:
  std::string body;
  bool over = false;
  bool on_chunk(std::string_view chunk) override {
    // Compares with the room left. The body never grows past the cap, so the subtraction cannot
    // wrap. With a cap of 100 and 90 bytes held, a chunk of 10 fits; one of 11 sets over, and none
    // of it is kept.
    if (chunk.size() > kTrialBodyCap - body.size()) {
      over = true;
      return false;
    }
    body.append(chunk);
    return true;
  }
};

// The job owns its body but holds http and log by reference.
std::function<TrialResult()> request_job(TrialPorts& p, TrialEndpoint kind, std::optional<std::string> body) {
  return [&http = p.http, &log = p.log, kind, body = std::move(body)] { return trial_request(http, log, kind, body); };
}

// Read only for a request that goes, on the pool: a registry read may block.
std::optional<std::string> device_hash(TrialPorts& p) { return p.device ? p.device->device_hash() : std::nullopt; }

}  // namespace

std::string trial_base_url() { return trial_base_or_default(); }

// Gives nothing when the registry has no readable GUID; otherwise the value is passed through
// trial_device_id and not returned raw.
std::optional<std::string> machine_guid(platform::Registry& registry) {
  const auto guid = platform::read_machine_guid(registry);
  if (!guid) return std::nullopt;
  return trial_device_id(*guid);
}

// Blocks for up to the endpoint's timeout, so it belongs on the pool and not on the coroutine's
// thread.
TrialResult trial_request(HttpClientFactory& http, platform::LogSink& log, TrialEndpoint kind,
                          std::optional<std::string> body) {
  auto client = service_http_client(http);
  HttpRequest req;
  req.url = trial_base_url() + std::string(trial_path(kind));
  // Status carries no body. The others post JSON, and one without fields, such as the captcha
  // request, sends an empty object.
  if (kind != TrialEndpoint::Status) {
    req.method = "POST";
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body ? std::move(*body) : std::string("{}");
  }
  req.timeout = trial_timeout(kind);
  CappedBody sink;
  auto sent = client->send(req, sink);
  // No log line for these two: the page shows them and they say nothing new.
  if (sink.over) return trial_error("unavailable");
  // Tested after over, because stopping an oversized body can also make the send fail, and that
  // case should read as unavailable, not as a network error.
  if (!sent) return trial_error("network");
  // Error statuses go to the parser too, so a refusal by the service comes back as its own error
  // in the result.
  TrialResult r = parse_trial_response(sent->head.status, sink.body);
  log.write(platform::kLevelInfo, fmt::format("trial {} -> {}", trial_path(kind), r.error ? *r.error : "ok"));
  return r;
}

asio::awaitable<TrialResult> trial_status(TrialPorts& p) {
  TrialResult r = co_await runtime::run_blocking(p.pool, request_job(p, TrialEndpoint::Status, std::nullopt));
  co_return r;
}

asio::awaitable<TrialResult> trial_captcha(TrialPorts& p) {
  TrialResult r = co_await runtime::run_blocking(p.pool, request_job(p, TrialEndpoint::Captcha, std::nullopt));
  co_return r;
}

// The body is built twice. The first time, without a device hash, only checks the input, so a bad
// field costs neither a registry read nor a request. The job builds it again on the pool with the
// hash.
asio::awaitable<TrialResult> trial_send_code(TrialPorts& p, std::string email, std::string phone,
                                             std::string captcha_id, std::string captcha_answer) {
  if (!trial_send_code_body(email, phone, captcha_id, captcha_answer, std::nullopt)) {
    co_return trial_error("bad_input");
  }
  auto job = [&p, email, phone, captcha_id, captcha_answer] {
    return trial_request(p.http, p.log, TrialEndpoint::SendCode,
                         trial_send_code_body(email, phone, captcha_id, captcha_answer, device_hash(p)));
  };
  TrialResult r = co_await runtime::run_blocking(p.pool, std::move(job));
  co_return r;
}

// This body has no device hash, so it is built once here and the check and the sending share it.
asio::awaitable<TrialResult> trial_resend_code(TrialPorts& p, std::string email, std::string captcha_id,
                                               std::string captcha_answer) {
  auto body = trial_resend_code_body(email, captcha_id, captcha_answer);
  if (!body) co_return trial_error("bad_input");
  TrialResult r = co_await runtime::run_blocking(p.pool, request_job(p, TrialEndpoint::ResendSendCode, std::move(body)));
  co_return r;
}

// Works in two passes like trial_send_code. The SMS code may be absent; whether that is acceptable
// is for trial_verify_body to decide.
asio::awaitable<TrialResult> trial_verify(TrialPorts& p, std::string email, std::string phone,
                                          std::string email_code, std::optional<std::string> sms_code) {
  if (!trial_verify_body(email, phone, email_code, sms_code, std::nullopt)) co_return trial_error("bad_input");
  auto job = [&p, email, phone, email_code, sms_code] {
    return trial_request(p.http, p.log, TrialEndpoint::Verify,
                         trial_verify_body(email, phone, email_code, sms_code, device_hash(p)));
  };
  TrialResult r = co_await runtime::run_blocking(p.pool, std::move(job));
  co_return r;
}

// Needs no phone or device hash, so a single build before the pool is enough.
asio::awaitable<TrialResult> trial_resend_verify(TrialPorts& p, std::string email, std::string email_code) {
  auto body = trial_resend_verify_body(email, email_code);
  if (!body) co_return trial_error("bad_input");
  TrialResult r = co_await runtime::run_blocking(p.pool, request_job(p, TrialEndpoint::ResendVerify, std::move(body)));
  co_return r;
}

}  // namespace tovan::app
