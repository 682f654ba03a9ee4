// The controller exchange over the system's HTTP client (WinHTTP): no proxy,
// no redirects, no user agent, the call's time-out for the whole exchange.

#include <memory>

#include "controller/controller_transport.hpp"
#include "tovan/app/http/http_client.hpp"

namespace tovan::app {
namespace {

class Collect final : public HttpBodySink {
 public:
  std::string body;
  bool too_large = false;
  bool on_chunk(std::string_view chunk) override {
    if (body.size() + chunk.size() > kMaxControllerReplyBytes) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  }
};

class ClientControllerTransport final : public ControllerTransport {
 public:
  explicit ClientControllerTransport(std::shared_ptr<HttpClient> client) : client_(std::move(client)) {}

  tl::expected<ControllerReply, ControllerError> exchange(const ControllerCall& call) override {
    HttpRequest req;
    req.method = call.method;
    req.url = call.url;
    req.timeout = call.timeout;
    req.headers.emplace_back("Authorization", call.authorization);
    if (call.body && call.body->has_value()) {
      // A body is JSON; an empty one has no type at all.
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = **call.body;
    }
    Collect sink;
    auto res = client_->send(req, sink);
    const int status = res ? res->head.status : 0;
    if (!res && res.error().kind == TransportError::Timeout)
      return tl::unexpected(ControllerError{ControllerError::Kind::Timeout, status, "timed out"});
    if (sink.too_large)
      return tl::unexpected(ControllerError{ControllerError::Kind::Body, status, "answer too large"});
    if (!res) return tl::unexpected(ControllerError{ControllerError::Kind::Transport, status, res.error().detail});
    if (status < 200 || status > 299) return tl::unexpected(ControllerError{ControllerError::Kind::Status, status, ""});
    return ControllerReply{status, std::move(sink.body)};
  }

 private:
  std::shared_ptr<HttpClient> client_;
};

}  // namespace

std::unique_ptr<ControllerTransport> make_controller_transport() {
  HttpClientOptions options;
  // The core's own mixed port must never carry its controller calls.
  options.route = ProxyRoute::None;
  options.user_agent.clear();
  options.follow_redirects = false;
  auto client = make_system_http_factory()->make(options);
  if (!client) return nullptr;
  return std::make_unique<ClientControllerTransport>(std::move(client));
}

}  // namespace tovan::app
