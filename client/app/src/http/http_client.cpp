/*
 * Builds HTTP clients for the different proxy routes and runs two kinds of capped download over
 * them. A client pushes the head and then the body chunks into a sink, and the sink can end the
 * transfer by returning false. The subscription download keeps an oversized body's start and any
 * status for a later judgement, while the no-cache download gives up on both.
 */
#include "tovan/app/http/http_client.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tovan/core/decimal.hpp"
#include "tovan/core/subid.hpp"
#include "tovan/platform/crash.hpp"

namespace tovan::app {

// Panics if no client can be made, so callers need no null check. The two makers below return the
// factory's result as it is.
std::shared_ptr<HttpClient> service_http_client(HttpClientFactory& factory) {
  auto client = factory.make(HttpClientOptions{});
  if (!client) platform::panic("http client");
  return client;
}

std::shared_ptr<HttpClient> proxied_http_client(HttpClientFactory& factory, std::uint16_t port) {
  HttpClientOptions options;
  options.route = ProxyRoute::LocalPort;
  options.port = port;
  return factory.make(options);
}

HttpClientOptions port_or_no_proxy(std::optional<std::uint16_t> port) {
  HttpClientOptions options;
  // Without a port the route is set to None explicitly and not left at the options' default; the
  // port 0 is then only a filler.
  options.route = port ? ProxyRoute::LocalPort : ProxyRoute::None;
  options.port = port.value_or(0);
  return options;
}

std::shared_ptr<HttpClient> optional_proxy_http_client(HttpClientFactory& factory,
                                                       std::optional<std::uint16_t> port) {
  return factory.make(port_or_no_proxy(port));
}

NetError net_error_of(TransportError e) {
  switch (e) {
    case TransportError::Timeout: return {NetErrorKind::Timeout, 0};
    case TransportError::Connect: return {NetErrorKind::Connect, 0};
    case TransportError::Network: break;
  }
  // Also catches a value outside the enum, which then counts as a general network error.
  return {NetErrorKind::Network, 0};
}

std::string net_error_text(const NetError& e) {
  switch (e.kind) {
    case NetErrorKind::Timeout: return "timeout";
    case NetErrorKind::Connect: return "connect";
    case NetErrorKind::Network: return "network";
    case NetErrorKind::TooLarge: return "too-large";
    // Only this kind uses the status: 404 gives "http-404".
    case NetErrorKind::Http: return fmt::format("http-{}", e.status);
    case NetErrorKind::Parse: return "parse";
  }
  return "network";
}

namespace {

// Keeps the body up to one byte past the subscription limit, so that an
// oversized answer still shows as oversized without being held whole.
class SubscriptionSink final : public HttpBodySink {
 public:
  std::string body;
  // A body of known length is held in one piece from its start instead of
  // being copied again as it grows; the length is only the server's word, so
  // no more than the limit is set aside for it.
  bool on_head(const HttpResponseHead& head) override {
    const auto length = first_header(head.headers, "content-length");
    // A missing or unreadable length only means that nothing is reserved. The minimum is taken
    // before the cast, so a huge length cannot be cut off to a wrong size.
    if (const auto n = length ? parse_u64(*length) : std::nullopt)
      body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*n, kSubscriptionReadLimit)));
    return true;
  }
  bool on_chunk(std::string_view chunk) override {
    // The body never exceeds the limit, so this cannot wrap. With 10 bytes of room a chunk of 9 is
    // taken and the transfer goes on; a chunk of 10 or more fills the room and ends it.
    std::size_t room = kSubscriptionReadLimit - body.size();
    if (chunk.size() < room) {
      body.append(chunk);
      return true;
    }
    body.append(chunk.substr(0, room));
    return false;
  }
};

// Accepts only 2xx answers whose body fits the cap.
class CappedSink final : public HttpBodySink {
 public:
  explicit CappedSink(std::size_t cap) : cap_(cap) {}
  std::string body;
  // Set when the sink itself ended the transfer, so that a partial body is not taken for a whole
  // one.
  bool refused = false;
  bool on_head(const HttpResponseHead& head) override {
    refused = head.status < 200 || head.status > 299;
    return !refused;
  }
  bool on_chunk(std::string_view chunk) override {
    // Comparing with the space left avoids a sum that could overflow. With a cap of 10 and 8 bytes
    // held, a chunk of 2 fits and one of 3 is refused.
    if (chunk.size() > cap_ - body.size()) {
      refused = true;
      return false;
    }
    body.append(chunk);
    return true;
  }

 private:
  std::size_t cap_;
};

}  // namespace

// The sink takes any status, so read_subscription_response sees error answers with their headers
// too; only a failed transfer ends here as Net.
tl::expected<Fetched, FetchError> http_get_capped(HttpClient& client, std::string_view service_id,
                                                  std::int64_t now_unix) {
  HttpRequest req;
  req.url = subscription_url(service_id);
  SubscriptionSink sink;
  auto res = client.send(req, sink);
  if (!res) return tl::unexpected(FetchError::Net);
  return read_subscription_response(res->head.status, res->head.headers, sink.body, now_unix);
}

// Returns the whole body or nothing: a transport error, a status outside 2xx and a body over the
// cap all give nullopt and cannot be told apart.
std::optional<std::string> http_get_nocache(HttpClient& client, std::string_view url, std::size_t cap) {
  HttpRequest req;
  req.url = std::string(url);
  req.headers.emplace_back("Cache-Control", "no-cache");
  req.timeout = kContentTimeout;
  CappedSink sink(cap);
  auto res = client.send(req, sink);
  if (!res || sink.refused) return std::nullopt;
  return std::move(sink.body);
}

}  // namespace tovan::app
