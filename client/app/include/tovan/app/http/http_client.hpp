#pragma once
// The HTTP clients that talk to the service, and the fetch primitives built on
// them. Transfers block: the engine runs them on its blocking pool.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "tovan/core/subscription.hpp"

namespace tovan::app {

inline constexpr std::string_view kServiceUserAgent = "v2rayN/7.0";
inline constexpr std::chrono::milliseconds kConnectTimeout{5'000};
inline constexpr std::chrono::milliseconds kRequestTimeout{12'000};
inline constexpr std::chrono::milliseconds kContentTimeout{8'000};

// How a client routes its requests.
enum class ProxyRoute : std::uint8_t {
  Environment = 0,  // the standard proxy environment variables, nothing else
  LocalPort = 1,    // every request through http://127.0.0.1:<port>
  None = 2,         // straight to the server; environment ignored
};

struct HttpClientOptions {
  ProxyRoute route = ProxyRoute::Environment;
  std::uint16_t port = 0;  // for LocalPort
  std::string user_agent{kServiceUserAgent};
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  // The whole exchange, unless a request says otherwise; 0: no limit.
  std::chrono::milliseconds request_timeout = kRequestTimeout;
  // A body that stalls this long fails; none: no such limit.
  std::optional<std::chrono::milliseconds> read_timeout;
  // Off: a redirect answer is the response, for the caller to judge.
  bool follow_redirects = true;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // Replaces the client's whole-request time-out for this request.
  std::optional<std::chrono::milliseconds> timeout;
};

struct HttpResponseHead {
  std::uint16_t status = 0;
  HttpHeaders headers;
};

// Receives the answer as it arrives. `on_head` comes once before any body
// chunk; returning false from either ends the transfer without a failure.
class HttpBodySink {
 public:
  virtual ~HttpBodySink() = default;
  virtual bool on_head(const HttpResponseHead& /*head*/) { return true; }
  virtual bool on_chunk(std::string_view chunk) = 0;
};

// A transport failure, checked in this order: time-out, connect, other.
enum class TransportError : std::uint8_t { Timeout = 0, Connect = 1, Network = 2 };

struct HttpFailure {
  TransportError kind = TransportError::Network;
  bool after_head = false;  // the failure came while reading the body
  std::string detail;       // for logs only; never holds the URL
};

struct HttpResult {
  HttpResponseHead head;
  bool stopped = false;  // a sink ended the transfer early
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual tl::expected<HttpResult, HttpFailure> send(const HttpRequest& req, HttpBodySink& sink) = 0;
};

// Builds clients; the one place that knows the transport (libcurl, WinHTTP or the test fake).
class HttpClientFactory {
 public:
  virtual ~HttpClientFactory() = default;
  // Null when the client cannot be built.
  virtual std::shared_ptr<HttpClient> make(const HttpClientOptions& options) = 0;
};

// The system's clients: libcurl on Linux, WinHTTP on Windows; either trusts
// the system's certificate authorities.
std::unique_ptr<HttpClientFactory> make_system_http_factory();

// The general client: routing left to the environment variables. A client
// that cannot be built is a crash ("http client").
std::shared_ptr<HttpClient> service_http_client(HttpClientFactory& factory);
// Every request through the core's local port; null when it cannot be built.
std::shared_ptr<HttpClient> proxied_http_client(HttpClientFactory& factory, std::uint16_t port);
// Every request through the local port when one is given, else with no proxy at all.
HttpClientOptions port_or_no_proxy(std::optional<std::uint16_t> port);
// A client with those options.
std::shared_ptr<HttpClient> optional_proxy_http_client(HttpClientFactory& factory,
                                                       std::optional<std::uint16_t> port);

// The failure of one content fetch.
enum class NetErrorKind : std::uint8_t { Timeout = 0, Connect = 1, Network = 2, TooLarge = 3, Http = 4, Parse = 5 };

struct NetError {
  NetErrorKind kind = NetErrorKind::Network;
  std::uint16_t status = 0;  // for Http
  bool operator==(const NetError&) const = default;
};

NetError net_error_of(TransportError e);
// "timeout", "connect", "network", "too-large", "http-<status>", "parse".
std::string net_error_text(const NetError& e);

// One fetch of the service ID's node list; the body is read to at most one
// byte past the subscription limit.
tl::expected<Fetched, FetchError> http_get_capped(HttpClient& client, std::string_view service_id,
                                                  std::int64_t now_unix);

// A cache-bypassing GET (8 s for the whole exchange) of at most `cap` bytes;
// none on any failure, a non-2xx status or a longer body.
std::optional<std::string> http_get_nocache(HttpClient& client, std::string_view url, std::size_t cap);

// Free loopback TCP ports for the core's controller and its direct listener.
class LocalPorts {
 public:
  virtual ~LocalPorts() = default;
  // A port that was free a moment ago; never 0. None when none can be had.
  virtual std::optional<std::uint16_t> free_local_port() = 0;
};

// The system's ports.
LocalPorts& system_local_ports();

// A free port other than `taken`: the controller and the direct listener
// must never share one.
std::optional<std::uint16_t> free_local_port_other_than(LocalPorts& ports, std::uint16_t taken);

}  // namespace tovan::app
