// The controller client: each call one loopback HTTP exchange through the
// system's transport. Copies of the client share nothing mutable.

#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "controller/controller_transport.hpp"
#include "tovan/app/controller/controller_client.hpp"
#include "tovan/core/json.hpp"
#include "tovan/platform/crash.hpp"

namespace tovan::app {
namespace {

// Turns each controller call into one blocking exchange and its reply into a result. Every method
// goes through send, which adds the base address and the authorization value; methods then either
// parse the body, discard it, or reduce the outcome to a flag or an optional.
class HttpController final : public ControllerClient {
 public:
  // The address comes without a scheme and the secret without its prefix, since both are added
  // here once for all calls.
  HttpController(std::unique_ptr<ControllerTransport> transport, std::string address, std::string secret,
                 ControllerTimeouts timeouts)
      : transport_(std::move(transport)),
        base_("http://" + std::move(address)),
        auth_("Bearer " + std::move(secret)),
        timeouts_(timeouts) {}

  tl::expected<std::string, ControllerError> version() override {
    auto r = send("GET", "/version", std::nullopt, timeouts_.call);
    if (!r) return tl::unexpected(r.error());
    return std::move(r->body);
  }

  tl::expected<G, ControllerError> proxy_group(std::string_view group) override {
    // The group name is encoded so that special characters in it stay inside one path segment.
    auto r = send("GET", "/proxies/" + encode_path_segment(group), std::nullopt, timeouts_.call);
    if (!r) return tl::unexpected(r.error());
    auto g = proxy_group_from_json(r->body);
    // A reply with a good status but an unreadable body becomes a Body error that keeps the status
    // and the parser's message.
    if (!g) return tl::unexpected(body_error(r->status, g.error()));
    return *g;
  }

  bool select_proxy(std::string_view line) override {
    nlohmann::json body{{"name", std::string(line)}};
    // Every failure becomes false here, so the caller cannot tell a refused choice from an
    // unreachable controller.
    return send("PUT", fmt::format("/proxies/{}", kMainGroup), json_text(body), timeouts_.call).has_value();
  }

  std::optional<std::uint32_t> proxy_delay_test(std::string_view line, std::string_view url,
                                                std::uint32_t timeout_ms) override {
    // Two limits apply: timeout_ms is handed to the core for the test itself, while timeouts_.call
    // bounds the whole exchange. If the second runs out first, the measurement is lost.
    auto path = fmt::format("/providers/proxies/{}/{}/healthcheck?url={}&timeout={}", kNodeProvider,
                            encode_path_segment(line), encode_query_value(url), timeout_ms);
    auto r = send("GET", path, std::nullopt, timeouts_.call);
    if (!r) return std::nullopt;
    auto d = delay_from_json(r->body);
    // A delay of zero counts as no measurement: 0 gives an empty result, 120 gives 120.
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
    // The configuration travels inside the request as a JSON string, not as a file path.
    nlohmann::json body{{"payload", std::string(config)}};
    return discard(send("PUT", "/configs?force=false", json_text(body), timeouts_.call));
  }

  tl::expected<void, ControllerError> refresh_rule_set(std::string_view name) override {
    // Uses its own time limit instead of the one shared by the other calls.
    return discard(send("PUT", "/providers/rules/" + encode_query_value(name), std::nullopt, timeouts_.rule_set));
  }

 private:
  // Keeps only success or the error, for calls whose reply body has no use to the caller.
  static tl::expected<void, ControllerError> discard(tl::expected<ControllerReply, ControllerError> r) {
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

  tl::expected<ControllerReply, ControllerError> send(const char* method, const std::string& path,
                                                     const std::optional<std::string>& body,
                                                     std::chrono::milliseconds timeout) const {
    // The call only borrows the body through a pointer. That holds because exchange finishes
    // before send returns; a transport must not keep the pointer afterwards.
    return transport_->exchange(ControllerCall{method, base_ + path, auth_, &body, timeout});
  }

  const std::unique_ptr<ControllerTransport> transport_;
  const std::string base_;
  const std::string auth_;
  const ControllerTimeouts timeouts_;
};

}  // namespace

ControllerClientPtr new_controller_client(std::string address, std::string secret, ControllerTimeouts timeouts) {
  auto transport = make_controller_transport();
  // Stopping here means a client never exists without a transport, so send can use it without a
  // null check.
  if (!transport) platform::panic("controller client");
  return std::make_shared<HttpController>(std::move(transport), std::move(address), std::move(secret), timeouts);
}

}  // namespace tovan::app
