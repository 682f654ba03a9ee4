/*
 * Sends HTTP requests through libcurl and streams each answer into the caller's sink. `send`
 * borrows an idle handle, `perform` sets it up afresh and runs the transfer, and the callbacks
 * collect headers until the first body bytes push the head out ahead of them. The callbacks share
 * one `Transfer`, whose flags tell `perform` afterwards why a transfer ended. Clients come from a
 * factory, which sets libcurl up before the first handle is made.
 */
#include "tovan/app/http/curl_http.hpp"

#include <cstdlib>
#include <mutex>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "curl_handles.hpp"
#include "tovan/app/http/proxy_settings.hpp"
#include "tovan/core/update.hpp"
#include "tovan/core/url_policy.hpp"

namespace tovan::app {

namespace {

// Later calls do nothing, and a concurrent one waits until the first is through.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using curl::Easy;
using curl::Slist;

// An empty input gives a null handle, and `perform` then leaves the option unset.
Slist make_slist(const std::vector<std::string>& items) {
  curl_slist* list = nullptr;
  for (const auto& item : items) {
    curl_slist* next = curl_slist_append(list, item.c_str());
    // A failed append leaves the old list as it was and still ours to free.
    if (!next) {
      curl_slist_free_all(list);
      return nullptr;
    }
    list = next;
  }
  return Slist(list);
}

// Only `text` is lowered, and only its ASCII letters, so `prefix` must be given in lower case:
// "HTTP/1.1 200" matches "http/", but nothing matches "HTTP/".
bool iequals_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // libcurl hands over header lines with their line end, so CR and LF go from the tail as well.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// `b` must be in lower case, as for `iequals_prefix`.
bool iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && iequals_prefix(a, b); }

// One transfer's progress, shared with libcurl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  HttpBodySink* sink = nullptr;
  HttpHeaders headers;
  HttpResponseHead head;
  // Set by the first `send_head`. A failure reports it, so the caller knows whether the sink has
  // already seen a head.
  bool head_sent = false;
  // The sink asked to end the transfer; `perform` returns this as a result, not as a failure.
  bool stopped = false;
  bool follow = false;            // libcurl follows redirects
  bool redirect_refused = false;  // a followed redirect's target was refused

  // Whether this header leads libcurl on to an address `redirect_host`
  // refuses: a host that URL readers may read differently, or no https.
  bool refuses(std::string_view name, std::string_view value) const {
    if (!follow || !iequals(name, "location") || value.empty()) return false;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // Location leads on only with a redirect status; a 201 may carry it too, and 304 is no
    // redirect.
    if (status < 300 || status > 399 || status == 304) return false;
    char* from = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &from);
    // A relative Location is resolved against the address now being read. One that can't be
    // resolved counts as refused.
    const auto target = from ? update::resolve_redirect(from, value) : std::nullopt;
    return !target || !redirect_host(*target);
  }

  // Runs at most once per transfer: before the first body chunk, or from `perform` when no body
  // came. False means the sink wants no more.
  bool send_head() {
    head_sent = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    head = HttpResponseHead{static_cast<std::uint16_t>(status), std::move(headers)};
    headers.clear();
    if (!sink->on_head(head)) stopped = true;
    return !stopped;
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // Every response of a redirect chain (and a 100 Continue) starts anew.
  if (iequals_prefix(line, "http/")) {
    t->headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    const std::string_view name = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    // This has to happen while the header is read, because libcurl sends the next request once the
    // response is done. Returning 0 for a line that isn't empty aborts the transfer.
    if (t->refuses(name, value)) {
      t->redirect_refused = true;
      return 0;
    }
    t->headers.emplace_back(std::string(name), std::string(value));
  }
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Taking fewer bytes than offered makes libcurl abort, so a sink that stops at the head gets no
  // chunk.
  if (!t->head_sent && !t->send_head()) return 0;
  if (!t->sink->on_chunk(std::string_view(data, size * n))) {
    t->stopped = true;
    return 0;
  }
  return size * n;
}

// Connect covers failures before a usable connection stands, a rejected certificate included;
// other codes count as Network.
TransportError classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return TransportError::Timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return TransportError::Connect;
    default:
      return TransportError::Network;
  }
}

// Several threads may send at once: the mutex guards only the idle list and isn't held during a
// transfer, and each transfer has a handle to itself.
class CurlClient final : public HttpClient {
 public:
  CurlClient(HttpClientOptions options, std::shared_ptr<const CurlTestRouting> routing)
      : options_(std::move(options)),
        routing_(std::move(routing)),
        proxy_(fmt::format("http://127.0.0.1:{}", options_.port)) {}

  tl::expected<HttpResult, HttpFailure> send(const HttpRequest& req, HttpBodySink& sink) override {
    Easy easy = take_handle();
    if (!easy) return tl::unexpected(HttpFailure{TransportError::Network, false, "curl handle"});
    auto result = perform(easy.get(), req, sink);
    // The handle goes back after a failed transfer too, since the next `perform` resets it.
    give_back(std::move(easy));
    return result;
  }

 private:
  Easy take_handle() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Easy e = std::move(idle_.back());
        idle_.pop_back();
        return e;
      }
    }
    return Easy(curl_easy_init());
  }

  // Idle handles keep their connections open for the next request.
  void give_back(Easy easy) {
    std::lock_guard lock(mu_);
    // At most four are kept. When six transfers end together, the last two handles are freed here
    // and their connections close.
    if (idle_.size() < 4) idle_.push_back(std::move(easy));
  }

  tl::expected<HttpResult, HttpFailure> perform(CURL* h, const HttpRequest& req, HttpBodySink& sink) {
    // Clears the previous call's options, among them pointers to that call's locals, which are
    // gone by now. Open connections survive the reset.
    curl_easy_reset(h);
    Transfer t;
    t.easy = h;
    t.sink = &sink;
    t.follow = options_.follow_redirects;
    std::vector<std::string> header_lines;
    for (const auto& [name, value] : req.headers) header_lines.push_back(name + ": " + value);
    Slist headers = make_slist(header_lines);
    Slist connect_to = routing_ ? make_slist(routing_->connect_to) : nullptr;
    // A request's own limit replaces the client's; it spans the whole transfer, connecting
    // included.
    const auto timeout = req.timeout.value_or(options_.request_timeout);

    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    if (options_.read_timeout) {
      // Less than a byte a second for the whole span counts as a stalled read.
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
      // libcurl takes whole seconds here, so the span is rounded up: 1500 ms becomes 2 s, and 400
      // ms becomes 1 s rather than 0, which would turn the check off.
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                       static_cast<long>(std::chrono::ceil<std::chrono::seconds>(*options_.read_timeout).count()));
    }
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // A redirect to plain http would carry the service ID in the clear.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
    if (routing_ && !routing_->ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, routing_->ca_file.c_str());
    set_proxy(h, req.url);
    set_method(h, req);

    CURLcode code = curl_easy_perform(h);
    // Both flags are read before the code, because an abort from a callback also makes libcurl
    // report an error.
    if (t.redirect_refused)
      return tl::unexpected(HttpFailure{TransportError::Network, false, "redirect refused: not a plain https address"});
    if (t.stopped) return HttpResult{std::move(t.head), true};
    if (code != CURLE_OK) {
      return tl::unexpected(HttpFailure{classify(code), t.head_sent, curl_easy_strerror(code)});
    }
    // An empty body: the head still has to reach the sink.
    if (!t.head_sent) t.send_head();
    // The late head may have been the point where the sink stopped, so the flag is read again.
    return HttpResult{std::move(t.head), t.stopped};
  }

  void set_proxy(CURL* h, const std::string& url) {
    switch (options_.route) {
      case ProxyRoute::Environment: {
        auto env = proxy_from_environment(url, [](const char* name) -> const char* { return std::getenv(name); });
        curl_easy_setopt(h, CURLOPT_PROXY, env.proxy.c_str());
        curl_easy_setopt(h, CURLOPT_NOPROXY, env.no_proxy.c_str());
        break;
      }
      case ProxyRoute::LocalPort: {
        curl_easy_setopt(h, CURLOPT_PROXY, proxy_.c_str());
        // Set even though it is empty: left unset, libcurl would read the environment's no_proxy
        // list and could go past the local port.
        curl_easy_setopt(h, CURLOPT_NOPROXY, "");
        break;
      }
      case ProxyRoute::None:
        // An empty proxy text switches off every proxy, the environment's too.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        break;
    }
  }

  static void set_method(CURL* h, const HttpRequest& req) {
    if (req.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      return;
    }
    if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
      return;
    }
    if (req.method == "POST" || !req.body.empty()) {
      // The size must be set before the copy, which uses it to know how many bytes to take; a body
      // may therefore hold zero bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, req.body.c_str());
    }
    // Post fields alone would send a POST, so other methods put their name over it: a PUT with a
    // body is sent as a POST renamed to PUT. A DELETE without a body gets only the name.
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  // Must stay declared before `proxy_`, whose initialiser reads the port from it.
  HttpClientOptions options_;
  std::shared_ptr<const CurlTestRouting> routing_;
  std::string proxy_;
  std::mutex mu_;
  std::vector<Easy> idle_;
};

class CurlFactory final : public HttpClientFactory {
 public:
  explicit CurlFactory(std::shared_ptr<const CurlTestRouting> routing) : routing_(std::move(routing)) {
    global_init();
  }
  std::shared_ptr<HttpClient> make(const HttpClientOptions& options) override {
    // The local route needs a port to go to; the caller gets null instead of a client that could
    // not connect.
    if (options.route == ProxyRoute::LocalPort && options.port == 0) return nullptr;
    return std::make_shared<CurlClient>(options, routing_);
  }

 private:
  // Null in the ordinary factory; otherwise shared by the clients it makes, which take their
  // connect targets and CA file from it.
  std::shared_ptr<const CurlTestRouting> routing_;
};

}  // namespace

std::unique_ptr<HttpClientFactory> make_curl_http_factory() { return std::make_unique<CurlFactory>(nullptr); }

std::unique_ptr<HttpClientFactory> make_system_http_factory() { return make_curl_http_factory(); }

std::unique_ptr<HttpClientFactory> make_curl_http_factory(CurlTestRouting routing) {
  return std::make_unique<CurlFactory>(std::make_shared<const CurlTestRouting>(std::move(routing)));
}

}  // namespace tovan::app
