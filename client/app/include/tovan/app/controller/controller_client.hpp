#pragma once
// The running proxy core's HTTP controller on 127.0.0.1, as the engine calls
// it. One client per core start; copies are shared pointers to the same
// client and stay usable after the engine dropped its own (calls then fail).
//
// Every call blocks its thread for at most its time-out, so the engine runs
// them on the blocking pool. None of them logs or retries.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "tovan/core/controller_replies.hpp"
#include "tovan/app/runtime/blocking_pool.hpp"
#include "tovan/platform/sleeper.hpp"

namespace tovan::app {

// Names the core configuration gives the main select group and the node provider.
inline constexpr std::string_view kMainGroup = "TOVAN";
inline constexpr std::string_view kNodeProvider = "tovan";

inline constexpr std::chrono::milliseconds kControllerTimeout{8000};
inline constexpr std::chrono::milliseconds kRuleSetRefreshTimeout{120000};

struct ControllerError {
  enum class Kind {
    Transport,  // no connection, connection closed, no complete answer
    Timeout,    // the call's time-out passed
    Status,     // an answer outside 200..299
    Body,       // a 2xx answer whose body does not read
  };
  Kind kind = Kind::Transport;
  int status = 0;      // the HTTP status, when an answer came
  std::string detail;  // never holds the secret
  bool operator==(const ControllerError&) const = default;
};

std::string describe(const ControllerError& e);

class ControllerClient {
 public:
  virtual ~ControllerClient() = default;

  // GET /version: the body of a 2xx answer.
  virtual tl::expected<std::string, ControllerError> version() = 0;
  // GET /proxies/{group}.
  virtual tl::expected<G, ControllerError> proxy_group(std::string_view group) = 0;
  // PUT /proxies/TOVAN {"name": line}: true on 2xx.
  virtual bool select_proxy(std::string_view line) = 0;
  // The core measures `line` against `url`; the delay, or nothing for any
  // failure and for a delay of 0.
  virtual std::optional<std::uint32_t> proxy_delay_test(std::string_view line, std::string_view url,
                                                        std::uint32_t timeout_ms) = 0;
  // GET /connections.
  virtual tl::expected<Snapshot, ControllerError> connections() = 0;
  // PUT /providers/proxies/tovan: reload the node provider from its file.
  virtual tl::expected<void, ControllerError> reload_provider() = 0;
  // PUT /configs?force=false {"payload": config}.
  virtual tl::expected<void, ControllerError> replace_config(std::string_view config) = 0;
  // PUT /providers/rules/{name}, allowed 120 s.
  virtual tl::expected<void, ControllerError> refresh_rule_set(std::string_view name) = 0;
};

using ControllerClientPtr = std::shared_ptr<ControllerClient>;

// Builds the client of one core start from its controller address
// ("127.0.0.1:PORT") and secret. The engine takes it injected, so tests hand
// it fakes.
using ControllerFactory = std::function<ControllerClientPtr(std::string address, std::string secret)>;

struct ControllerTimeouts {
  std::chrono::milliseconds call = kControllerTimeout;
  std::chrono::milliseconds rule_set = kRuleSetRefreshTimeout;
};

// The real client over loopback HTTP; never uses any proxy.
ControllerClientPtr new_controller_client(std::string address, std::string secret, ControllerTimeouts timeouts = {});

// Percent-encoding of the UTF-8 bytes, upper-case hex.
// A path segment keeps only ASCII letters, digits and "-".
std::string encode_path_segment(std::string_view text);
// A query value keeps ASCII letters, digits and "-._~".
std::string encode_query_value(std::string_view text);

// ---- Probe tasks: each runs its controller calls on `pool`. -------------

using ProbeResult = std::pair<std::string, std::optional<std::uint32_t>>;

// One delay test of `line` against `url`.
asio::awaitable<ProbeResult> node_delay_probe(runtime::BlockingPool& pool, ControllerClientPtr client,
                                              std::string line, std::string url, std::uint32_t timeout_ms);

// Eight delay tests, 1.5 s apart counted from the end of the previous one;
// all eight results in order, failures included.
asio::awaitable<std::pair<std::string, std::vector<std::optional<std::uint32_t>>>> repeated_delay_probe(
    runtime::BlockingPool& pool, platform::Sleeper& sleeper, ControllerClientPtr client, std::string line,
    std::string url, std::uint32_t timeout_ms);

// A delay test against `url`; without a delay, 300 ms later one more against
// `fallback_url`. The last result.
asio::awaitable<std::optional<std::uint32_t>> probe_connectivity(runtime::BlockingPool& pool,
                                                                 platform::Sleeper& sleeper,
                                                                 ControllerClientPtr client, std::string line,
                                                                 std::string url, std::string fallback_url,
                                                                 std::uint32_t timeout_ms);

asio::awaitable<ProbeResult> connectivity_probe_task(runtime::BlockingPool& pool, platform::Sleeper& sleeper,
                                                     ControllerClientPtr client, std::string line,
                                                     std::string url, std::string fallback_url,
                                                     std::uint32_t timeout_ms);

}  // namespace tovan::app
