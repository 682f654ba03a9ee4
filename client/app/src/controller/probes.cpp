// Percent-encoders for controller paths, and the line probe tasks.

#include <fmt/format.h>

#include "tovan/app/controller/controller_client.hpp"

namespace tovan::app {
namespace {

// Fixed ranges rather than isalnum, so the answer does not depend on the C locale. Bytes from 0x80
// up match none of them, so non-ASCII text gets escaped.
bool ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Works byte by byte, not by character: a space (0x20) becomes "%20" and a two-byte UTF-8
// character becomes two escapes. The loop variable must stay unsigned, or a byte above 0x7F would
// give a negative index into kHex.
template <class Keep>
std::string percent_encode(std::string_view text, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // A lower bound only: an escaped byte takes three characters, so the string may still grow.
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// Takes the strings and the client by value because the coroutine's frame has to own them while it
// is suspended; the pool is a reference and must outlive it. Any std::exception ends as nullopt,
// so callers see a thrown error and a failed check alike.
asio::awaitable<std::optional<std::uint32_t>> delay_on_pool(runtime::BlockingPool& pool, ControllerClientPtr client,
                                                            std::string line, std::string url,
                                                            std::uint32_t timeout_ms) {
  try {
    auto test = [client, line = std::move(line), url = std::move(url), timeout_ms] {
      return client->proxy_delay_test(line, url, timeout_ms);
    };
    co_return co_await runtime::run_blocking(pool, std::move(test));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

}  // namespace

// Stricter than encode_query_value: '.', '_' and '~' are escaped too. "a/b" becomes "a%2Fb" and so
// stays a single segment.
std::string encode_path_segment(std::string_view text) {
  return percent_encode(text, [](unsigned char c) { return ascii_alnum(c) || c == '-'; });
}

// Keeps the four marks that URLs leave unreserved. '&', '=', '+' and '%' are escaped, so a value
// cannot run into the next parameter: "a b&c" becomes "a%20b%26c".
std::string encode_query_value(std::string_view text) {
  return percent_encode(text, [](unsigned char c) {
    return ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
  });
}

std::string describe(const ControllerError& e) {
  switch (e.kind) {
    case ControllerError::Kind::Transport: return fmt::format("transport: {}", e.detail);
    case ControllerError::Kind::Timeout: return "timed out";
    case ControllerError::Kind::Status: return fmt::format("status {}", e.status);
    case ControllerError::Kind::Body: return fmt::format("body: {}", e.detail);
  }
  // The switch has no default, so a compiler can warn about a kind without a case; a value outside
  // the cases ends here.
  return e.detail;
}

// The line is copied into the check and moved only into the result, so a failed check still says
// which line it was for.
asio::awaitable<ProbeResult> node_delay_probe(runtime::BlockingPool& pool, ControllerClientPtr client,
                                              std::string line, std::string url, std::uint32_t timeout_ms) {
  auto test = delay_on_pool(pool, std::move(client), line, std::move(url), timeout_ms);
  auto delay = co_await std::move(test);
  co_return ProbeResult{std::move(line), delay};
}

// Runs its rounds one after another, with 7 x 1.5 s = 10.5 s of pauses on top of the checks
// themselves. A failed check is stored as nullopt rather than skipped, so a finished series has
// eight entries in the order they were made.
asio::awaitable<std::pair<std::string, std::vector<std::optional<std::uint32_t>>>> repeated_delay_probe(
    runtime::BlockingPool& pool, platform::Sleeper& sleeper, ControllerClientPtr client, std::string line,
    std::string url, std::uint32_t timeout_ms) {
  constexpr int kRounds = 8;
  std::vector<std::optional<std::uint32_t>> delays;
  delays.reserve(kRounds);
  for (int i = 0; i < kRounds; ++i) {
    if (i > 0) co_await sleeper.sleep(std::chrono::milliseconds(1500));
    auto test = delay_on_pool(pool, client, line, url, timeout_ms);
    delays.push_back(co_await std::move(test));
  }
  co_return std::pair{std::move(line), std::move(delays)};
}

// The fallback address is tried only after the first check failed. Success is judged by the
// optional being set, so a delay of 0 still counts. Each check gets the full timeout_ms, so the
// whole can take longer than that.
asio::awaitable<std::optional<std::uint32_t>> probe_connectivity(runtime::BlockingPool& pool,
                                                                 platform::Sleeper& sleeper,
                                                                 ControllerClientPtr client, std::string line,
                                                                 std::string url, std::string fallback_url,
                                                                 std::uint32_t timeout_ms) {
  auto first = delay_on_pool(pool, client, line, std::move(url), timeout_ms);
  auto delay = co_await std::move(first);
  if (delay) co_return delay;
  co_await sleeper.sleep(std::chrono::milliseconds(300));
  auto second = delay_on_pool(pool, std::move(client), std::move(line), std::move(fallback_url), timeout_ms);
  co_return co_await std::move(second);
}

asio::awaitable<ProbeResult> connectivity_probe_task(runtime::BlockingPool& pool, platform::Sleeper& sleeper,
                                                     ControllerClientPtr client, std::string line,
                                                     std::string url, std::string fallback_url,
                                                     std::uint32_t timeout_ms) {
  auto probe = probe_connectivity(pool, sleeper, std::move(client), line, std::move(url),
                                  std::move(fallback_url), timeout_ms);
  auto delay = co_await std::move(probe);
  co_return ProbeResult{std::move(line), delay};
}

}  // namespace tovan::app
