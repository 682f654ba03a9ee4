// The HTTP clients over the system's WinHTTP. TLS and the certificate
// authorities trusted are the system's; the proxy, redirects, time-outs and
// the failure kinds are decided here the way the Linux client has libcurl
// decide them, so the engine sees the same answers on both systems.

#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tovan/app/http/http_client.hpp"
#include "tovan/app/http/proxy_settings.hpp"
#include "tovan/core/update.hpp"
#include "tovan/core/url_policy.hpp"
#include "wide.hpp"

// Named apart, so a unity batch with the shared sources sees no clash.
namespace tovan::app::winhttp {

namespace {

using platform::win::narrow;
using platform::win::widen;
using Clock = std::chrono::steady_clock;

// Counts redirects, not requests: ten may be followed, so up to eleven requests are sent.
constexpr int kMaxRedirects = 10;
// Upper limit for one read, and so for the size of a chunk handed to the sink.
constexpr DWORD kReadChunk = 64 * 1024;

// HINTERNET is a plain void pointer, so a unique_ptr with this closer can own sessions,
// connections and requests alike.
struct HandleCloser {
  void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// Changes only ASCII letters, whatever the locale, which is what header names need.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// The carriage return is cut at the end because read_headers splits lines at the line feed alone.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A URL taken apart; only http and https are read.
struct Url {
  bool secure = false;
  std::string host;
  INTERNET_PORT port = 0;
  std::string target;  // path and query

  // The port is always written out, so an address with the default port and one without it give
  // the same origin. Scheme, host and port must all match for two origins to be equal.
  std::string origin() const { return fmt::format("{}://{}:{}", secure ? "https" : "http", host, port); }
};

std::optional<Url> crack(const std::string& text) {
  const std::wstring wide = widen(text);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 with a null pointer asks WinHTTP to point into the given text instead of
  // copying. The parts therefore last only as long as the wide string above.
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) return std::nullopt;
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) return std::nullopt;
  Url url;
  url.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  url.host = narrow(std::wstring_view(parts.lpszHostName, parts.dwHostNameLength));
  url.port = parts.nPort;
  url.target = narrow(std::wstring_view(parts.lpszUrlPath, parts.dwUrlPathLength)) +
               narrow(std::wstring_view(parts.lpszExtraInfo, parts.dwExtraInfoLength));
  if (url.host.empty()) return std::nullopt;
  // A request line needs a path, so a URL that ends after the host asks for the root.
  if (url.target.empty()) url.target = "/";
  return url;
}

// Other 3xx answers, such as 304, are not redirects to follow and reach the caller as they are.
bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Connect covers failures before a request could be served: name lookup, connecting and TLS. Codes
// not listed, such as a connection lost midway, become Network.
TransportError classify(DWORD error) {
  switch (error) {
    case ERROR_WINHTTP_TIMEOUT:
    case ERROR_TIMEOUT:
    case WSAETIMEDOUT:  // Wine passes the socket's own code through
      return TransportError::Timeout;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_FAILURE_PROXY:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED_PROXY:
      return TransportError::Connect;
    default:
      return TransportError::Network;
  }
}

// What a TLS failure means, for the log: WinHTTP's number alone tells its
// reader nothing. Empty for every other failure.
std::string_view tls_failure_text(DWORD error) {
  switch (error) {
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "TLS: the server's certificate is from an authority not trusted";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "TLS: the server's certificate names another host";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "TLS: the server's certificate has expired or is not valid yet";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return "TLS: the server's certificate is revoked";
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
      return "TLS: the server's certificate could not be checked for revocation";
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return "TLS: the server's certificate is not valid for it";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "TLS: the server's certificate was refused";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "TLS: the handshake failed";
    default:
      return {};
  }
}

// The response's headers, without the status line.
HttpHeaders read_headers(HINTERNET request) {
  DWORD size = 0;
  // This first call has no buffer and is expected to fail; it only reports the size needed, in
  // bytes. Any other error means there are no headers to read.
  WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  // The second call sets the size to the text's length in bytes without the terminator, so the
  // spare characters are cut off here.
  raw.resize(size / sizeof(wchar_t));
  const std::string text = narrow(raw);
  HttpHeaders headers;
  std::string_view rest(text);
  bool status_line = true;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // The status line is skipped by position, since its reason text could hold a colon and pass
    // for a header.
    if (status_line) {
      status_line = false;
      continue;
    }
    // Only the first colon splits, so a Location value keeps the one in its scheme. Lines without
    // a colon, such as the empty last one, are dropped.
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
  }
  return headers;
}

// Returns the first match, ignoring case. The view points into the given headers and must not
// outlive them. A header that is present but empty differs from one that is absent.
std::optional<std::string_view> header_of(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// The remaining share of the request's time; none: no limit.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds total) {
    // A total of zero or less leaves the end unset, which means no limit.
    if (total.count() > 0) end_ = Clock::now() + total;
  }
  bool passed() const { return end_ && Clock::now() >= *end_; }
  // WinHTTP's time-out for one blocking call: the time left, at most `cap`;
  // 0 waits without limit.
  int limit(std::optional<std::chrono::milliseconds> cap = {}) const {
    // With 5000 ms left and a cap of 3000 the answer is 3000; with 1200 ms left it is 1200; with
    // neither an end nor a cap it is 0.
    std::optional<std::chrono::milliseconds> left;
    if (end_) {
      // A deadline already reached still gives 1 ms, because 0 would tell WinHTTP to wait forever.
      // Callers check passed() first to report the time-out themselves.
      left = std::max(std::chrono::ceil<std::chrono::milliseconds>(*end_ - Clock::now()), std::chrono::milliseconds(1));
    }
    if (cap && (!left || *cap < *left)) left = cap;
    return left ? static_cast<int>(std::min<long long>(left->count(), 0x7fffffff)) : 0;
  }

 private:
  std::optional<Clock::time_point> end_;
};

// How long the answer's head may take; 0 waits without limit.
void set_wait_for_head(HINTERNET request, int ms) {
  // This option spells no limit as INFINITE, unlike the 0 that limit() returns, so the value is
  // translated.
  DWORD value = ms == 0 ? INFINITE : static_cast<DWORD>(ms);
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &value, sizeof value);
}

// Where one request goes: straight to the server, or through an HTTP proxy.
struct Route {
  std::wstring proxy;  // "host:port"; empty: direct
  std::wstring user;
  std::wstring password;
};

// Sends requests and follows redirects by its own rules. What belongs to one request lives in
// local variables; the calls share only the options, which stay unchanged, and the session map,
// which has its own lock.
class WinHttpClient final : public HttpClient {
 public:
  explicit WinHttpClient(HttpClientOptions options) : options_(std::move(options)) {}

  tl::expected<HttpResult, HttpFailure> send(const HttpRequest& req, HttpBodySink& sink) override {
    // The deadline is set once, before the loop, so all redirects share the request's time and a
    // chain of them cannot extend it.
    const Deadline deadline(req.timeout.value_or(options_.request_timeout));
    // These are copies because a redirect may change the method, drop the body or remove headers
    // for the next round.
    std::string method = req.method;
    std::string url = req.url;
    std::string body = req.body;
    HttpHeaders headers = req.headers;
    for (int redirects = 0;; ++redirects) {
      auto target = crack(url);
      if (!target) return fail(TransportError::Network, "unsupported URL");
      // The route is chosen anew for each address, since the environment may name another proxy
      // for it or exempt its host.
      auto route = route_for(url, target->host);
      if (!route) return tl::unexpected(route.error());
      auto answer = exchange(method, *target, headers, body, *route, deadline, sink);
      if (!answer) return tl::unexpected(answer.error());
      if (!answer->redirect) return std::move(answer->result);
      // The count is checked after the answer, so a tenth redirect that leads to a final answer
      // still succeeds.
      if (redirects == kMaxRedirects) return fail(TransportError::Network, "too many redirects");
      // A redirect to plain http would carry the service ID in the clear; one
      // whose host URL readers may read differently could lead elsewhere.
      const std::string next = update::resolve_redirect(url, *answer->redirect).value_or("");
      auto next_target = redirect_host(next) ? crack(next) : std::nullopt;
      if (!next_target || !next_target->secure)
        return fail(TransportError::Network, "redirect refused: not a plain https address");
      const std::uint16_t status = answer->result.head.status;
      // A 303 turns everything but HEAD into GET; 301 and 302 do so only for POST; 307 and 308
      // repeat the request unchanged. A POST answered with 302 thus becomes a GET without body or
      // Content-Type, while a PUT stays a PUT.
      if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
        method = "GET";
        body.clear();
        std::erase_if(headers, [](const auto& h) { return iequals(h.first, "Content-Type"); });
      }
      // Credentials stay with the host they were meant for.
      if (next_target->origin() != target->origin()) {
        std::erase_if(headers,
                      [](const auto& h) { return iequals(h.first, "Authorization") || iequals(h.first, "Cookie"); });
      }
      url = next;
    }
  }

 private:
  struct Answer {
    HttpResult result;
    // When this is set, the body was not read and the sink has seen nothing of this answer.
    std::optional<std::string> redirect;  // a Location to follow
  };

  // after_head tells the caller whether the sink had already been given the head when the failure
  // came.
  static tl::unexpected<HttpFailure> fail(TransportError kind, std::string detail, bool after_head = false) {
    return tl::unexpected(HttpFailure{kind, after_head, std::move(detail)});
  }

  static tl::unexpected<HttpFailure> fail_last(const char* step, bool after_head = false) {
    // The error code is read before anything else, as a later system call could overwrite it. For
    // the same reason this must be called directly after the step that failed.
    const DWORD error = GetLastError();
    const std::string_view tls = tls_failure_text(error);
    return fail(classify(error),
                tls.empty() ? fmt::format("{}: WinHTTP error {}", step, error)
                            : fmt::format("{}: {} (WinHTTP error {})", step, tls, error),
                after_head);
  }

  tl::expected<Route, HttpFailure> route_for(const std::string& url, const std::string& host) const {
    std::string proxy;
    switch (options_.route) {
      case ProxyRoute::None:
        return Route{};
      case ProxyRoute::LocalPort:
        return Route{widen(fmt::format("127.0.0.1:{}", options_.port)), {}, {}};
      case ProxyRoute::Environment: {
        auto env = proxy_from_environment(url, [](const char* name) -> const char* { return std::getenv(name); });
        // With no proxy set, or a host on the exempt list, the request goes straight to the
        // server.
        if (env.proxy.empty() || no_proxy_exempts(host, env.no_proxy)) return Route{};
        proxy = env.proxy;
        break;
      }
    }
    auto endpoint = parse_proxy_endpoint(proxy);
    // A proxy that is set but cannot be used is an error; the request does not quietly go out
    // directly instead.
    if (!endpoint) return fail(TransportError::Connect, "unreadable proxy address");
    // WinHTTP speaks plain HTTP to its proxies, nothing else.
    if (endpoint->scheme != "http") return fail(TransportError::Connect, "proxy scheme not supported: " + endpoint->scheme);
    return Route{widen(fmt::format("{}:{}", endpoint->host, endpoint->port)), widen(endpoint->user),
                 widen(endpoint->password)};
  }

  // A session per route: WinHTTP keeps each session's connections open for
  // the next request.
  tl::expected<HINTERNET, HttpFailure> session_for(const Route& route) {
    // The lock covers both lookup and creation, so two threads asking for the same route cannot
    // open two sessions.
    std::lock_guard lock(mu_);
    // The proxy address alone is the key. The user agent is the same for the whole client, and the
    // proxy's user and password are set on each request.
    auto it = sessions_.find(route.proxy);
    if (it != sessions_.end()) return it->second.get();
    const std::wstring agent = widen(options_.user_agent);
    const wchar_t* agent_text = agent.empty() ? nullptr : agent.c_str();  // none: no User-Agent header
    // "<-loopback>": loopback addresses go through the proxy too, as every
    // other address does; the core's port is itself on the loopback.
    HINTERNET session = route.proxy.empty()
                            ? WinHttpOpen(agent_text, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                          WINHTTP_NO_PROXY_BYPASS, 0)
                            : WinHttpOpen(agent_text, WINHTTP_ACCESS_TYPE_NAMED_PROXY, route.proxy.c_str(),
                                          L"<-loopback>", 0);
    if (!session) return fail_last("session");
    sessions_.emplace(route.proxy, Handle(session));
    // The map keeps ownership and its entries are not removed, so the bare handle stays valid as
    // long as the client lives.
    return session;
  }

  // Makes one request and reads one answer. A redirect to follow is returned before the sink is
  // touched, so the sink sees only the final answer of a chain.
  tl::expected<Answer, HttpFailure> exchange(const std::string& method, const Url& target,
                                             const HttpHeaders& headers, const std::string& body,
                                             const Route& route, const Deadline& deadline, HttpBodySink& sink) {
    auto session = session_for(route);
    if (!session) return tl::unexpected(session.error());
    // Declared before the request, so it is destroyed after it: the request handle closes first,
    // then the connection, while the session stays open for reuse.
    Handle connection(WinHttpConnect(*session, widen(target.host).c_str(), target.port, 0));
    if (!connection) return fail_last("connect");
    Handle request(WinHttpOpenRequest(connection.get(), widen(method).c_str(), widen(target.target).c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      target.secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request) return fail_last("request");
    HINTERNET h = request.get();
    // Redirects are followed here, to the rules above; cookies are never kept.
    DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    // Proxy credentials are given as options of the request; without a user name none are set.
    if (!route.user.empty()) {
      WinHttpSetOption(h, WINHTTP_OPTION_PROXY_USERNAME, const_cast<wchar_t*>(route.user.c_str()),
                       static_cast<DWORD>(route.user.size()));
      WinHttpSetOption(h, WINHTTP_OPTION_PROXY_PASSWORD, const_cast<wchar_t*>(route.password.c_str()),
                       static_cast<DWORD>(route.password.size()));
    }
    std::wstring header_text;
    for (const auto& [name, value] : headers) header_text += widen(name + ": " + value + "\r\n");
    if (!header_text.empty() &&
        !WinHttpAddRequestHeaders(h, header_text.c_str(), static_cast<DWORD>(header_text.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      return fail_last("headers");
    }

    // limit() gives at least 1 ms, so without this check a request whose time is over would still
    // be sent.
    if (deadline.passed()) return fail(TransportError::Timeout, "timed out");
    // The receive time-out is set now for the whole exchange: some WinHTTP
    // builds hand it to the connection once, at the send. A stall counts from
    // the request on, as libcurl's low-speed limit does.
    const int left = deadline.limit();
    // The order is resolve, connect, send, receive. With 30 s left, a connect limit of 10 s and a
    // read limit of 15 s, the values are 30, 10, 30 and 15 s.
    WinHttpSetTimeouts(h, left, deadline.limit(options_.connect_timeout), left, deadline.limit(options_.read_timeout));
    // WinHTTP keeps a separate time-out for the answer's head, with a default of its own, so it is
    // set as well.
    set_wait_for_head(h, deadline.limit(options_.read_timeout));
    // WinHTTP reads the body from this memory without taking it over. It belongs to send(), which
    // outlives the exchange.
    void* data = body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data());
    const auto size = static_cast<DWORD>(body.size());
    // The size is given both as the data sent now and as the total, so the whole body goes out
    // with this call.
    if (!WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, data, size, size, 0)) return fail_last("send");
    if (!WinHttpReceiveResponse(h, nullptr)) return fail_last("response");

    DWORD status = 0;
    DWORD status_size = sizeof status;
    if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &status_size, WINHTTP_NO_HEADER_INDEX)) {
      return fail_last("status");
    }
    Answer answer;
    answer.result.head = HttpResponseHead{static_cast<std::uint16_t>(status), read_headers(h)};
    const HttpHeaders& got = answer.result.head.headers;
    if (options_.follow_redirects && is_redirect(answer.result.head.status)) {
      // A redirect status without a usable Location cannot be followed and is delivered like any
      // other answer.
      if (auto location = header_of(got, "Location"); location && !location->empty()) {
        answer.redirect = std::string(*location);
        return answer;
      }
    }

    // A body shorter than its announced length was cut off.
    std::optional<std::uint64_t> announced;
    // HTTP gives these answers no body even when they name a length. A HEAD answer announcing 5000
    // bytes would otherwise count as cut short.
    const bool bodiless = method == "HEAD" || status == 204 || status == 304 || (status >= 100 && status < 200);
    // With Transfer-Encoding present, HTTP has the length header ignored, so nothing is checked
    // against it.
    if (auto length = header_of(got, "Content-Length"); length && !bodiless && !header_of(got, "Transfer-Encoding")) {
      std::uint64_t n = 0;
      bool digits = !length->empty();
      for (char c : *length) {
        // A single character that is not a digit makes the length unusable; the body is then read
        // to its end without a length check.
        if (c < '0' || c > '9') digits = false;
        else n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (digits) announced = n;
    }
    bool head_sent = false;
    // Handing over the head waits for the first data, so a failure before that reaches the caller
    // with after_head false and the sink untouched.
    auto send_head = [&] {
      head_sent = true;
      if (!sink.on_head(answer.result.head)) answer.result.stopped = true;
      return !answer.result.stopped;
    };
    std::uint64_t received = 0;
    std::string buffer;
    while (!bodiless) {
      // The read limit starts afresh each round, so a body that trickles in would not hit it. This
      // check ends such a body when the whole request's time is over.
      if (deadline.passed()) return fail(TransportError::Timeout, "timed out", head_sent);
      const int read_limit = deadline.limit(options_.read_timeout);
      WinHttpSetTimeouts(h, read_limit, read_limit, read_limit, read_limit);
      DWORD available = 0;
      if (!WinHttpQueryDataAvailable(h, &available)) return fail_last("read", head_sent);
      // Nothing available after a successful call marks the end of the body, not a pause.
      if (available == 0) break;
      // With 200,000 bytes available the buffer is 65,536 and the rest waits for later rounds;
      // with 500 it is 500. The buffer is reused, so the sink must copy what it wants to keep.
      buffer.resize(std::min(available, kReadChunk));
      DWORD read = 0;
      if (!WinHttpReadData(h, buffer.data(), static_cast<DWORD>(buffer.size()), &read)) {
        return fail_last("read", head_sent);
      }
      if (read == 0) break;
      received += read;
      // A sink that refuses the head gets no data. That is a successful result marked as stopped,
      // not a failure.
      if (!head_sent && !send_head()) return answer;
      if (!sink.on_chunk(std::string_view(buffer.data(), read))) {
        answer.result.stopped = true;
        return answer;
      }
    }
    // Reached only when the body ended by itself, so a sink that stops early is not reported here.
    // With 1000 bytes announced and 600 received, the request fails although the sink already
    // holds the 600.
    if (announced && received < *announced) return fail(TransportError::Network, "body cut short", head_sent);
    // An empty body: the head still has to reach the sink.
    if (!head_sent) send_head();
    return answer;
  }

  HttpClientOptions options_;
  std::mutex mu_;
  // Entries are only added, one for each proxy address used, and close with the client.
  std::map<std::wstring, Handle> sessions_;
};

class WinHttpFactory final : public HttpClientFactory {
 public:
  std::shared_ptr<HttpClient> make(const HttpClientOptions& options) override {
    // Port 0 cannot be connected to, so no client is made; callers must check for null.
    if (options.route == ProxyRoute::LocalPort && options.port == 0) return nullptr;
    return std::make_shared<WinHttpClient>(options);
  }
};

}  // namespace

}  // namespace tovan::app::winhttp

namespace tovan::app {

std::unique_ptr<HttpClientFactory> make_system_http_factory() { return std::make_unique<winhttp::WinHttpFactory>(); }

}  // namespace tovan::app
