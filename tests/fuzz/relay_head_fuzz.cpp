// fuzz-links: tovan_helper_request tovan_core
// The first bytes of a connection to the helper's relay, from any local
// program: reading them never crashes and never looks past the bound; a head
// that is read has a path every router reads alike, and the request the core
// gets for it reads back as the same call.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tovan/core/hex.hpp"
#include "tovan/helper/relay_wire.hpp"

namespace {

using namespace tovan::helper;

void require(bool ok) {
  if (!ok) std::abort();
}

// Segment by segment, decoded: none holds a slash or backslash, none is
// "." or "..", none but the last is empty.
void require_canonical(std::string_view path) {
  require(!path.empty() && path.front() == '/');
  path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    const std::string_view raw = path.substr(0, slash);
    std::string segment;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '%') {
        segment += raw[i];
        continue;
      }
      require(i + 2 < raw.size() && tovan::hex_digit_value(raw[i + 1]) >= 0 &&
              tovan::hex_digit_value(raw[i + 2]) >= 0);
      segment += static_cast<char>(tovan::hex_digit_value(raw[i + 1]) * 16 + tovan::hex_digit_value(raw[i + 2]));
      i += 2;
    }
    require(segment.find_first_of("/\\") == std::string::npos && segment != "." && segment != "..");
    if (slash == std::string_view::npos) return;
    require(!segment.empty());
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto received = received_head(bytes);
  if (!received) {
    require(size < kMaxRequestHead);  // the relay reads no further
    return 0;
  }
  if (!*received) {
    const auto answer = parse_core_answer(refusal_answer(received->error()));
    require(answer && answer->status == received->error().status && answer->status >= 400);
    return 0;
  }
  const RequestHead& head = (*received)->head;
  require((*received)->body_at <= kMaxRequestHead && (*received)->body_at <= size);
  require(head.content_length <= kMaxRequestBody);
  require_canonical(std::string_view(head.target).substr(0, head.target.find('?')));
  (void)relayed_call(head.method, head.target);

  if (head.content_length > 64 * 1024) return 0;
  const std::string body(head.content_length, 'x');
  const std::string request = core_request(head, body);
  if (request.size() - body.size() > kMaxRequestHead) return 0;  // the core has no such bound
  const auto again = received_head(request);
  require(again && *again);
  const RequestHead& relayed = (*again)->head;
  require(relayed.method == head.method && relayed.target == head.target &&
          relayed.content_type == head.content_type && relayed.content_length == head.content_length &&
          !relayed.authorization && request.substr((*again)->body_at) == body);
  return 0;
}
