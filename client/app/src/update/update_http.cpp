/*
 * Sends update requests with redirects followed by hand, so that each new address is judged by the
 * source's rules before it is contacted. update_send wraps the caller's sink in a RedirectSink for
 * each hop and loops until an answer is not an allowed redirect. download_capped builds on it to
 * fetch small texts into memory under a size limit.
 */
#include "tovan/app/update/update_http.hpp"

#include <utility>

namespace tovan::app {

namespace {

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Stops at a redirect the source allows and remembers its target; hands
// every other answer to the caller's sink.
class RedirectSink final : public HttpBodySink {
 public:
  RedirectSink(const update::UpdateSource& source, std::string_view from, HttpBodySink& inner, bool may_follow)
      : source_(source), from_(from), inner_(inner), may_follow_(may_follow) {}

  bool on_head(const HttpResponseHead& head) override {
    // A redirect that is not allowed, has no readable target or comes after the last permitted hop
    // goes to the inner sink like any other answer. CappedSink, for one, turns it into a network
    // failure.
    if (may_follow_ && is_redirect(head.status)) {
      // The rules judge the address the request goes to next, so a relative
      // target is read against the one that answered first.
      auto location = first_header(head.headers, "location");
      auto target = location ? update::resolve_redirect(from_, *location) : std::nullopt;
      if (target && update::redirect_allowed(source_, *target)) {
        next = std::move(*target);
        return false;
      }
    }
    return inner_.on_head(head);
  }
  bool on_chunk(std::string_view chunk) override { return inner_.on_chunk(chunk); }

  std::optional<std::string> next;

 private:
  const update::UpdateSource& source_;
  std::string_view from_;
  HttpBodySink& inner_;
  bool may_follow_;
};

// Collects a body in memory and records why it stopped the transfer, since returning false alone
// gives no reason.
class CappedSink final : public HttpBodySink {
 public:
  explicit CappedSink(std::size_t cap) : cap_(cap) {}
  bool on_head(const HttpResponseHead& head) override {
    if (head.status < 200 || head.status > 299) {
      failure = update_failure::Network{};
      return false;
    }
    return true;
  }
  bool on_chunk(std::string_view chunk) override {
    // The body never grows past the cap, so the subtraction can't wrap. With a cap of 10 and 8
    // bytes held, a chunk of 3 is refused because 3 > 2.
    if (chunk.size() > cap_ - body.size()) {
      failure = update_failure::Integrity{UpdateError{UpdateError::Kind::TooLarge, {}}};
      return false;
    }
    body.append(chunk);
    return true;
  }
  std::string body;
  std::optional<UpdateFailureKind> failure;

 private:
  std::size_t cap_;
};

}  // namespace

// Common settings for update traffic. Callers tighten them where needed: the mirror probe replaces
// the timeouts, and download_capped sets one on its request.
HttpClientOptions update_http_options(std::optional<std::uint16_t> direct_port) {
  HttpClientOptions options = port_or_no_proxy(direct_port);
  options.user_agent = std::string(kUpdateUserAgent);
  options.connect_timeout = kUpdateConnectTimeout;
  options.request_timeout = std::chrono::milliseconds(0);
  options.read_timeout = kUpdateReadTimeout;
  return options;
}

std::optional<UpdateClient> update_http_client(HttpClientFactory& factory, const update::UpdateSource& source,
                                               HttpClientOptions options) {
  options.follow_redirects = false;  // judged here, one hop at a time
  auto http = factory.make(options);
  if (!http) return std::nullopt;
  return UpdateClient{std::move(http), source};
}

// The redirect limit counts hops, so a limit of N allows up to N + 1 requests. The last of them
// may no longer follow, which guarantees that the loop ends.
tl::expected<HttpResult, HttpFailure> update_send(const UpdateClient& client, HttpRequest req, HttpBodySink& sink) {
  for (int requested = 1;; ++requested) {
    RedirectSink hop(client.source, req.url, sink, requested <= kMaxUpdateRedirects);
    auto result = client.http->send(req, hop);
    if (!hop.next) return result;
    // The hop keeps a view of the old address, so the request may change only now that the hop has
    // finished with it.
    req.url = std::move(*hop.next);
  }
}

tl::expected<std::string, UpdateFailureKind> download_capped(const UpdateClient& client, const std::string& url,
                                                             std::size_t cap) {
  HttpRequest req;
  req.url = url;
  req.timeout = kCappedDownloadTimeout;
  CappedSink sink(cap);
  auto result = update_send(client, std::move(req), sink);
  // The sink's own reason comes first, because a transfer it stopped would otherwise look like a
  // plain network problem or a success.
  if (sink.failure) return tl::unexpected(*sink.failure);
  if (!result) return tl::unexpected(update_failure::Network{});
  // A transfer that ended without any answer head is no answer.
  if (result->head.status < 200 || result->head.status > 299) return tl::unexpected(update_failure::Network{});
  return std::move(sink.body);
}

}  // namespace tovan::app
