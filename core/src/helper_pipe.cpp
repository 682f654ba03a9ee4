/*
 * Converts helper requests and responses to compact JSON lines and back, with parse failures
 * returned as json::Error.
 */
#include "tovan/core/helper_pipe.hpp"

#include "tovan/core/json.hpp"

namespace tovan {

// Appends to out without clearing it and adds no newline; helper_request_line supplies that.
void write_helper_request(std::string& out, const Request& r) { json::write_compact(out, r); }

std::string helper_request_line(const Request& r) {
  std::string line;
  write_helper_request(line, r);
  line += '\n';
  return line;
}

tl::expected<Request, json::Error> helper_request_from_json(std::string_view line) {
  return json::read_text<Request>(line);
}

std::string helper_response_line(const Response& r) { return json::to_compact(r) + '\n'; }

tl::expected<Response, json::Error> helper_response_from_json(std::string_view line) {
  return json::read_text<Response>(line);
}

}  // namespace tovan
