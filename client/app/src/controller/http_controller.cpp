// The controller client over loopback HTTP with libcurl. Each call is one
// easy handle of its own, so copies of the client share nothing mutable.

#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tovan/app/controller/controller_client.hpp"
#include "tovan/core/json.hpp"
#include "tovan/platform/crash.hpp"

#include "http/curl_handles.hpp"

namespace tovan::app {
namespace {

// A controller answer larger than this is refused rather than held in memory.
constexpr std::size_t kMaxReplyBytes = 16 * 1024 * 1024;

struct Reply {
  long status = 0;
  std::string body;
};

struct Sink {
  std::string body;
  bool too_large = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->body.size() + n > kMaxReplyBytes) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, n);
  return n;
}


class HttpController final : public ControllerClient {
 public:
  HttpController(std::string address, std::string secret, ControllerTimeouts timeouts)
      : base_("http://" + std::move(address)),
        auth_("Authorization: Bearer " + std::move(secret)),
        timeouts_(timeouts) {}

  tl::expected<std::string, ControllerError> version() override {
    auto r = send("GET", "/version", std::nullopt, timeouts_.call);
    if (!r) return tl::unexpected(r.error());
    return std::move(r->body);
  }

  tl::expected<G, ControllerError> proxy_group(std::string_view group) override {
    auto r = send("GET", "/proxies/" + encode_path_segment(group), std::nullopt, timeouts_.call);
    if (!r) return tl::unexpected(r.error());
    auto g = proxy_group_from_json(r->body);
    if (!g) return tl::unexpected(body_error(r->status, g.error()));
    return *g;
  }

  bool select_proxy(std::string_view line) override {
    nlohmann::json body{{"name", std::string(line)}};
    return send("PUT", fmt::format("/proxies/{}", kMainGroup), json_text(body), timeouts_.call).has_value();
  }

  std::optional<std::uint32_t> proxy_delay_test(std::string_view line, std::string_view url,
                                                std::uint32_t timeout_ms) override {
    auto path = fmt::format("/providers/proxies/{}/{}/healthcheck?url={}&timeout={}", kNodeProvider,
                            encode_path_segment(line), encode_query_value(url), timeout_ms);
    auto r = send("GET", path, std::nullopt, timeouts_.call);
    if (!r) return std::nullopt;
    auto d = delay_from_json(r->body);
    if (!d || d->delay == 0) return std::nullopt;
    return d->delay;
  }

  tl::expected<Snapshot, ControllerError> connections() override {
    auto r = send("GET", "/connections", std::nullopt, timeouts_.call);
    if (!r) return tl::unexpected(r.error());
    auto s = connections_from_json(r->body);
    if (!s) return tl::unexpected(body_error(r->status, s.error()));
    return std::move(*s);
  }

  tl::expected<void, ControllerError> reload_provider() override {
    return discard(send("PUT", fmt::format("/providers/proxies/{}", kNodeProvider), std::nullopt, timeouts_.call));
  }

  tl::expected<void, ControllerError> replace_config(std::string_view config) override {
    nlohmann::json body{{"payload", std::string(config)}};
    return discard(send("PUT", "/configs?force=false", json_text(body), timeouts_.call));
  }

  tl::expected<void, ControllerError> refresh_rule_set(std::string_view name) override {
    return discard(send("PUT", "/providers/rules/" + encode_query_value(name), std::nullopt, timeouts_.rule_set));
  }

 private:
  static tl::expected<void, ControllerError> discard(tl::expected<Reply, ControllerError> r) {
    if (!r) return tl::unexpected(r.error());
    return {};
  }

  // Bytes that are not UTF-8 become U+FFFD instead of throwing.
  static std::string json_text(const nlohmann::json& body) {
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  static ControllerError body_error(long status, const json::Error& e) {
    return ControllerError{ControllerError::Kind::Body, static_cast<int>(status), e.message()};
  }

  // One request: the answer of a 2xx status, else the failure. A body is
  // sent as JSON.
  tl::expected<Reply, ControllerError> send(const char* method, const std::string& path,
                                            const std::optional<std::string>& body,
                                            std::chrono::milliseconds timeout) const {
    curl::Easy easy(curl_easy_init());
    if (!easy) return tl::unexpected(ControllerError{ControllerError::Kind::Transport, 0, "no transfer handle"});
    CURL* c = easy.get();
    const std::string url = base_ + path;
    curl_slist* raw = curl_slist_append(nullptr, auth_.c_str());
    curl::Slist headers(raw);
    // No "Expect: 100-continue" pause before a large configuration body.
    if (raw) raw = curl_slist_append(raw, "Expect:");
    // A body is JSON; an empty one has no type at all.
    if (raw) raw = curl_slist_append(raw, body ? "Content-Type: application/json" : "Content-Type:");
    if (!raw) return tl::unexpected(ControllerError{ControllerError::Kind::Transport, 0, "out of memory"});
    headers.release();
    headers.reset(raw);

    Sink sink;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    // The core's own mixed port must never carry its controller calls:
    // no proxy of any kind, whatever the environment says.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    if (std::string_view(method) != "GET") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
      const std::string& bytes = body ? *body : kEmpty;
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, bytes.c_str());
    }

    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (rc == CURLE_OPERATION_TIMEDOUT)
      return tl::unexpected(ControllerError{ControllerError::Kind::Timeout, static_cast<int>(status), "timed out"});
    if (sink.too_large)
      return tl::unexpected(ControllerError{ControllerError::Kind::Body, static_cast<int>(status), "answer too large"});
    if (rc != CURLE_OK)
      return tl::unexpected(ControllerError{ControllerError::Kind::Transport, static_cast<int>(status),
                                            curl_easy_strerror(rc)});
    if (status < 200 || status > 299)
      return tl::unexpected(ControllerError{ControllerError::Kind::Status, static_cast<int>(status), ""});
    return Reply{status, std::move(sink.body)};
  }

  static inline const std::string kEmpty;
  const std::string base_;
  const std::string auth_;
  const ControllerTimeouts timeouts_;
};

}  // namespace

ControllerClientPtr new_controller_client(std::string address, std::string secret, ControllerTimeouts timeouts) {
  // Once per process; curl_easy_init would do it unlocked on first use.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) platform::panic("controller client");
  return std::make_shared<HttpController>(std::move(address), std::move(secret), timeouts);
}

}  // namespace tovan::app
