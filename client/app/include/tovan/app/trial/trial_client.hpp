#pragma once
// The trial sign-up's requests and the six commands' bodies. Nothing here
// touches the engine or stored state: each command checks its inputs, makes
// one request with a fresh client and answers with what came back.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tovan/app/http/http_client.hpp"
#include "tovan/app/runtime/blocking_pool.hpp"
#include "tovan/core/trial.hpp"
#include "tovan/platform/log.hpp"
#include "tovan/platform/registry.hpp"

namespace tovan::app {

// "https://<product site>/api/trial/".
std::string trial_base_url();

// The trial device hash of this machine's GUID, or none. Blocking.
std::optional<std::string> machine_guid(platform::Registry& registry);

// One request: GET for the status, POST of `body` (an empty object when none)
// for the rest; at most 64 KiB of answer. Blocking.
TrialResult trial_request(HttpClientFactory& http, platform::LogSink& log, TrialEndpoint kind,
                          std::optional<std::string> body);

// The machine the trial is asked for.
class TrialDevice {
 public:
  virtual ~TrialDevice() = default;
  // Its trial device hash, or none. Blocking.
  virtual std::optional<std::string> device_hash() = 0;
};

// The hash of the machine GUID in the registry.
class RegistryTrialDevice : public TrialDevice {
 public:
  explicit RegistryTrialDevice(platform::Registry& registry) : registry_(registry) {}
  std::optional<std::string> device_hash() override { return machine_guid(registry_); }

 private:
  platform::Registry& registry_;
};

// What the commands need; without a device no hash is sent.
struct TrialPorts {
  HttpClientFactory& http;
  runtime::BlockingPool& pool;
  platform::LogSink& log;
  std::shared_ptr<TrialDevice> device;
};

asio::awaitable<TrialResult> trial_status(TrialPorts& p);
asio::awaitable<TrialResult> trial_captcha(TrialPorts& p);
asio::awaitable<TrialResult> trial_send_code(TrialPorts& p, std::string email, std::string phone,
                                             std::string captcha_id, std::string captcha_answer);
asio::awaitable<TrialResult> trial_resend_code(TrialPorts& p, std::string email, std::string captcha_id,
                                               std::string captcha_answer);
asio::awaitable<TrialResult> trial_verify(TrialPorts& p, std::string email, std::string phone,
                                          std::string email_code, std::optional<std::string> sms_code);
asio::awaitable<TrialResult> trial_resend_verify(TrialPorts& p, std::string email, std::string email_code);

}  // namespace tovan::app
