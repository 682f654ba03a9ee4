#include "tovan/helper/registry_ops.hpp"

#include "utf8_text.hpp"

namespace tovan::helper {
using platform::Hive;
using platform::OsError;

namespace {

void put_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::u16string to_wide_nul(std::string_view text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = next_code_point(text, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  out += u'\0';
  return out;
}

std::string utf16le_to_utf8(std::string_view bytes) {
  std::string out;
  std::size_t n = bytes.size() / 2;
  auto unit = [&](std::size_t k) {
    return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * k]) |
                                 (static_cast<unsigned char>(bytes[2 * k + 1]) << 8));
  };
  for (std::size_t k = 0; k < n; ++k) {
    char16_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < n && unit(k + 1) >= 0xDC00 && unit(k + 1) <= 0xDFFF) {
      put_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (unit(k + 1) - 0xDC00));
      ++k;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      put_utf8(out, 0xFFFD);
    } else {
      put_utf8(out, u);
    }
  }
  return out;
}

tl::expected<void, OsError> reg_open_key(platform::Registry& reg, std::string_view path, std::uint32_t access) {
  return reg.open_key(Hive::LocalMachine, path, access);
}

tl::expected<void, OsError> reg_create_key(platform::Registry& reg, std::string_view path) {
  return reg.create_key(Hive::LocalMachine, path);
}

tl::expected<std::string, OsError> reg_get_string(platform::Registry& reg, std::string_view path,
                                                  std::string_view name) {
  auto value = reg.get_value(Hive::LocalMachine, path, name);
  if (!value) return tl::unexpected(value.error());
  const auto type = value->type;
  if (type != platform::kRegSz && type != platform::kRegExpandSz && type != platform::kRegMultiSz)
    return tl::unexpected(OsError{platform::kErrorBadFileType});
  std::string text = utf16le_to_utf8(value->data);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  if (type == platform::kRegMultiSz)
    for (char& c : text)
      if (c == '\0') c = '\n';
  return text;
}

tl::expected<void, OsError> reg_set_string(platform::Registry& reg, std::string_view path,
                                           std::string_view name, std::string_view text) {
  std::u16string wide = to_wide_nul(text);
  std::string bytes;
  for (char16_t u : wide) {
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>(u >> 8);
  }
  return reg.set_value(Hive::LocalMachine, path, name, {platform::kRegSz, std::move(bytes)});
}

tl::expected<void, OsError> reg_delete_tree(platform::Registry& reg, std::string_view path) {
  return reg.delete_tree(Hive::LocalMachine, path);
}

}  // namespace tovan::helper
