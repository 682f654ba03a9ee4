#pragma once
// The HTTP the helper's controller relay speaks: reading the request head
// any local program may send and the core's answer, the calls that may pass,
// and the texts written back. Every reader is bounded and refuses what it
// does not fully understand.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace tovan::helper {

// The head with its blank line.
inline constexpr std::size_t kMaxRequestHead = 16 * 1024;
inline constexpr std::size_t kMaxRequestBody = 8 * 1024 * 1024;
// As much as the application reads of an answer.
inline constexpr std::size_t kMaxCoreAnswer = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxHeaderLines = 64;

// An answer the relay gives itself: status and the core's JSON error form.
struct HttpRefusal {
  int status = 400;
  std::string message;
  bool operator==(const HttpRefusal&) const = default;
};

struct RequestHead {
  std::string method;
  std::string target;  // origin form: path and query, as sent; the path canonical
  std::optional<std::string> authorization;
  std::optional<std::string> content_type;
  std::size_t content_length = 0;
};

// Where the head ends ("\r\n\r\n" included), once the bytes hold all of it.
std::optional<std::size_t> head_end(std::string_view bytes);

// The head (up to and including its blank line). Its path must be one that
// every router reads the same way: segments that are neither empty (but a
// last one) nor "." or "..", written plainly or percent-encoded; no "\"; no
// "/" or "\" percent-encoded; every "%" before two hexadecimal digits.
tl::expected<RequestHead, HttpRefusal> parse_request_head(std::string_view head);

// The head as far as `bytes`, the first bytes of a connection, hold it:
// nothing while more may still make it whole, else the head and where its
// body starts, or the refusal.
struct ReceivedHead {
  RequestHead head;
  std::size_t body_at = 0;
};
std::optional<tl::expected<ReceivedHead, HttpRefusal>> received_head(std::string_view bytes);

// Whether the application makes this call: the only ones that reach the core.
bool relayed_call(std::string_view method, std::string_view target);

// The bearer check, in time independent of where the texts differ.
bool authorized(const std::optional<std::string>& authorization, std::string_view secret);

// The request the core gets: HTTP/1.0, so its answer ends with the
// connection and never comes in chunks.
std::string core_request(const RequestHead& head, std::string_view body);

struct CoreAnswer {
  int status = 0;
  std::optional<std::string> content_type;
  std::string body;
};

// The core's whole answer, read to the end of the connection.
tl::expected<CoreAnswer, std::string> parse_core_answer(std::string_view bytes);

// The answer the application gets; the connection closes after it.
std::string relay_answer(int status, const std::optional<std::string>& content_type, std::string_view body);
std::string refusal_answer(const HttpRefusal& refusal);

}  // namespace tovan::helper
