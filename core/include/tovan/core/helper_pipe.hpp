#pragma once
// The two messages of the pipe between tovan-app and tovan-helper: one JSON
// line each way. Both programs use these same readers and writers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tovan/core/json_record.hpp"
#include "tovan/core/json_value.hpp"

namespace tovan {

namespace request {
struct Ping {
  bool operator==(const Ping&) const = default;
};
struct Start {
  std::string config;    // the core's configuration file
  std::string provider;  // the node file
  bool operator==(const Start&) const = default;
};
struct WriteProvider {
  std::string provider;
  bool operator==(const WriteProvider&) const = default;
};
struct Stop {
  bool operator==(const Stop&) const = default;
};
struct Status {
  bool operator==(const Status&) const = default;
};
}  // namespace request

using Request = std::variant<request::Ping, request::Start, request::WriteProvider, request::Stop, request::Status>;

struct Response {
  bool ok = false;
  std::optional<std::string> error;  // the helper's message when not ok
  std::uint32_t proto = 0;           // the helper's protocol version
  std::optional<std::string> core_sha256;  // only in answers to ping
  bool running = false;
  bool operator==(const Response&) const = default;
};

// The protocol version the helper speaks; the app counts it ready only on this.
inline constexpr std::uint32_t kHelperProto = 1;

// Appends the request's JSON (one line's content, without the line end).
void write_helper_request(std::string& out, const Request& r);
// The whole request line, ended by one line feed.
std::string helper_request_line(const Request& r);
tl::expected<Request, json::Error> helper_request_from_json(std::string_view line);

// The helper's reply line: absent optional keys left out, one line feed after.
std::string helper_response_line(const Response& r);
tl::expected<Response, json::Error> helper_response_from_json(std::string_view line);

}  // namespace tovan

namespace tovan::json {

template <>
struct Record<request::Ping> {
  static constexpr std::string_view name = "Ping";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<request::Start> {
  static constexpr std::string_view name = "Start";
  static constexpr auto fields =
      std::tuple{field("config", &request::Start::config), field("provider", &request::Start::provider)};
};
template <>
struct Record<request::WriteProvider> {
  static constexpr std::string_view name = "WriteProvider";
  static constexpr auto fields = std::tuple{field("provider", &request::WriteProvider::provider)};
};
template <>
struct Record<request::Stop> {
  static constexpr std::string_view name = "Stop";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<request::Status> {
  static constexpr std::string_view name = "Status";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Union<Request> {
  static constexpr std::string_view name = "Request";
  static constexpr std::string_view tag_key = "op";
  static constexpr std::array<std::string_view, 5> tags{"ping", "start", "write_provider", "stop", "status"};
};
template <>
struct Record<Response> {
  static constexpr std::string_view name = "Response";
  static constexpr auto fields = std::tuple{
      field("ok", &Response::ok),
      field("error", &Response::error).or_default().omit_when_absent(),
      field("proto", &Response::proto).or_default(),
      field("core_sha256", &Response::core_sha256).or_default().omit_when_absent(),
      field("running", &Response::running).or_default(),
  };
};

}  // namespace tovan::json
