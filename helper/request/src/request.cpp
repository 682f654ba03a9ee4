#include "tovan/helper/request.hpp"

#include "tovan/core/json.hpp"

namespace tovan::helper {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skip_blanks(std::string_view line, std::size_t& at) {
  while (at < line.size() && blank(line[at])) ++at;
}

}  // namespace

std::optional<json::Value> read_text_object(std::string_view line) {
  std::size_t at = 0;
  skip_blanks(line, at);
  if (at >= line.size() || line[at] != '{') return std::nullopt;
  ++at;
  json::Value::Object members;
  while (true) {
    skip_blanks(line, at);
    auto key = json::read_string_token(line, at);
    if (!key) return std::nullopt;
    skip_blanks(line, at);
    if (at >= line.size() || line[at] != ':') return std::nullopt;
    ++at;
    skip_blanks(line, at);
    auto text = json::read_string_token(line, at);
    if (!text) return std::nullopt;
    members.push_back({std::move(*key), json::Value(std::move(*text))});
    skip_blanks(line, at);
    if (at >= line.size()) return std::nullopt;
    if (line[at] == '}') break;
    if (line[at] != ',') return std::nullopt;
    ++at;
  }
  ++at;
  skip_blanks(line, at);
  if (at != line.size()) return std::nullopt;
  return json::Value(std::move(members));
}

// A start request carries the node file and the configuration, megabytes of
// text: the line is read once, by the one-pass reader when it is an object of
// texts (what the application sends), else by the general parser, its nesting
// bounded by the parser itself.
std::optional<Request> parse_request(std::string_view line) {
  auto value = read_text_object(line);
  if (!value) {
    auto parsed = json::parse_strict_within(line, kMaxRequestDepth);
    if (!parsed) return std::nullopt;
    value = std::move(*parsed);
  }
  if (value->if_object() == nullptr || json::has_repeated_key(*value)) return std::nullopt;
  auto request = json::read<Request>(*value);
  if (!request) return std::nullopt;
  return std::move(*request);
}

}  // namespace tovan::helper
