#pragma once
// The wire side of the helper's controller relay, apart from the sessions
// that drive it: reading the application's request head and the core's
// answer, the calls that may pass, and the configuration a core is given.
// Every reader is bounded and refuses what it does not fully understand.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace tovan::helper {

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
  std::string target;  // origin form: path and query, as sent
  std::optional<std::string> authorization;
  std::optional<std::string> content_type;
  std::size_t content_length = 0;
};

// Where the head ends ("\r\n\r\n" included), once the bytes hold all of it.
std::optional<std::size_t> head_end(std::string_view bytes);

// The head (up to and including its blank line).
tl::expected<RequestHead, HttpRefusal> parse_request_head(std::string_view head);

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

// The configuration as the core runs it: its controller moved from the
// address the application knows (where the helper listens) to the socket
// (on Windows: the named pipe) only the helper reaches. The text must have passed check_core_config.
tl::expected<std::string, std::string> core_side_config(std::string_view config,
                                                        const std::filesystem::path& socket);

// A PUT /configs body: {"payload": configuration} and nothing else, the
// configuration passing the same check as a start. The body the core gets.
tl::expected<std::string, HttpRefusal> checked_configs_body(std::string_view body,
                                                           const std::filesystem::path& socket);

// What a checked configuration says about where the application calls
// the controller and which port the core must serve.
struct ControllerSettings {
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string secret;
  std::optional<std::uint16_t> mixed_port;
};
tl::expected<ControllerSettings, std::string> controller_settings(std::string_view config);

}  // namespace tovan::helper
