// Log text from anywhere: redaction never crashes, and redacting a redacted
// text changes nothing (placeholders and what was kept stay as they are).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tovan/core/redact.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Up to the first NUL: the text; after it, NUL-separated node names.
  const std::size_t cut = input.find('\0');
  const std::string_view text = input.substr(0, cut);
  std::vector<std::string> names;
  if (cut != std::string_view::npos) {
    std::string_view rest = input.substr(cut + 1);
    while (!rest.empty() && names.size() < 8) {
      const std::size_t end = rest.find('\0');
      names.emplace_back(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  }
  (void)tovan::redact_line(text, names);
  const std::string once = tovan::redact_line(text, {});
  if (tovan::redact_line(once, {}) != once) std::abort();
  return 0;
}
