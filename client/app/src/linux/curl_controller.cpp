// The controller exchange over libcurl: one easy handle per call.

#include <curl/curl.h>

#include <memory>

#include "controller/controller_transport.hpp"
#include "curl_handles.hpp"

namespace tovan::app {
namespace {

// What `collect` gathers. The flag lets `exchange` tell an answer over the limit from other
// aborted transfers.
struct Sink {
  std::string body;
  bool too_large = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // Checked before the append, so the body never grows past the limit; a reply of exactly that
  // size is still accepted.
  if (sink->body.size() + n > kMaxControllerReplyBytes) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, n);
  return n;
}

class CurlControllerTransport final : public ControllerTransport {
 public:
  tl::expected<ControllerReply, ControllerError> exchange(const ControllerCall& call) override {
    curl::Easy easy(curl_easy_init());
    if (!easy) return tl::unexpected(ControllerError{ControllerError::Kind::Transport, 0, "no transfer handle"});
    CURL* c = easy.get();
    const std::string auth = "Authorization: " + call.authorization;
    // A null pointer and an empty optional both mean no body.
    const bool has_body = call.body && call.body->has_value();
    curl_slist* raw = curl_slist_append(nullptr, auth.c_str());
    curl::Slist headers(raw);
    // No "Expect: 100-continue" pause before a large configuration body.
    if (raw) raw = curl_slist_append(raw, "Expect:");
    // A body is JSON; an empty one has no type at all.
    if (raw) raw = curl_slist_append(raw, has_body ? "Content-Type: application/json" : "Content-Type:");
    if (!raw) return tl::unexpected(ControllerError{ControllerError::Kind::Transport, 0, "out of memory"});
    // Appending to a list returns the same head, so `raw` is what `headers` already owns. Without
    // the release, the reset would free the list it is about to hold. When an append fails,
    // `headers` still owns the earlier nodes and frees them.
    headers.release();
    headers.reset(raw);

    Sink sink;
    curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    // The core's own mixed port must never carry its controller calls:
    // no proxy of any kind, whatever the environment says.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(call.timeout.count()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    if (std::string_view(call.method) != "GET") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method);
      // libcurl keeps only a pointer to these bytes, so they must outlive the transfer: they are
      // the caller's own body or the static empty string, not a temporary. A POST without a body
      // thus sends a length of 0.
      const std::string& bytes = has_body ? **call.body : kEmpty;
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, bytes.c_str());
    }

    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // The order matters: an answer over the limit also ends with an error code, so `too_large` is
    // looked at before the general case. The status stays 0 when no response arrived.
    if (rc == CURLE_OPERATION_TIMEDOUT)
      return tl::unexpected(ControllerError{ControllerError::Kind::Timeout, static_cast<int>(status), "timed out"});
    if (sink.too_large)
      return tl::unexpected(ControllerError{ControllerError::Kind::Body, static_cast<int>(status), "answer too large"});
    if (rc != CURLE_OK)
      return tl::unexpected(ControllerError{ControllerError::Kind::Transport, static_cast<int>(status),
                                            curl_easy_strerror(rc)});
    if (status < 200 || status > 299)
      return tl::unexpected(ControllerError{ControllerError::Kind::Status, static_cast<int>(status), ""});
    return ControllerReply{status, std::move(sink.body)};
  }

 private:
  static inline const std::string kEmpty;
};

}  // namespace

// Gives null when libcurl's global set-up failed; as the result is kept, later calls give null
// too.
std::unique_ptr<ControllerTransport> make_controller_transport() {
  // Once per process; curl_easy_init would do it unlocked on first use.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return nullptr;
  return std::make_unique<CurlControllerTransport>();
}

}  // namespace tovan::app
