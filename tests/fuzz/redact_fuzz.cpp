// Log text from anywhere: redaction never crashes, redacting a redacted text
// changes nothing, and the quick one-scan name replacement agrees with
// replacing the names one after another.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tovan/core/redact.hpp"

namespace {

bool is_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); }

// Names one after another, each on the previous result. Only ASCII-space
// trimming here, so names padded with other white space are left out of
// the inputs below.
std::string replace_in_turn(std::string text, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    std::size_t b = 0, e = name.size();
    while (b < e && is_space(static_cast<unsigned char>(name[b]))) ++b;
    while (e > b && is_space(static_cast<unsigned char>(name[e - 1]))) --e;
    if (e - b < 2) continue;
    std::string next;
    std::size_t from = 0, pos;
    while ((pos = text.find(name, from)) != std::string::npos) {
      next.append(text, from, pos - from);
      next += "<name>";
      from = pos + name.size();
    }
    next.append(text, from);
    text = std::move(next);
  }
  return text;
}

bool ascii_only(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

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
  const std::string named = tovan::redact_line(text, names);
  bool plain_names = true;
  for (const auto& n : names) plain_names = plain_names && ascii_only(n);
  if (plain_names && named != tovan::redact_line(replace_in_turn(std::string(text), names), {})) std::abort();
  const std::string once = tovan::redact_line(text, {});
  if (tovan::redact_line(once, {}) != once) std::abort();
  return 0;
}
