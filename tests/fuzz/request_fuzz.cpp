// fuzz-links: tovan_helper_request tovan_core
// Request lines from anywhere: parsing never crashes, and whatever parses is
// a request the application could have sent, which reads back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovan/core/helper_pipe.hpp"
#include "tovan/helper/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto request = tovan::helper::parse_request(line);
  if (!request) return 0;
  std::string again = tovan::helper_request_line(*request);
  again.pop_back();
  auto reread = tovan::helper::parse_request(again);
  if (!reread || !(*reread == *request)) std::abort();
  return 0;
}
