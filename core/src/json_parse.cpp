// Text to Value through nlohmann/json's event parser, so that member order,
// repeated keys and integer-versus-float survive, and depth stays bounded.

#include <algorithm>

#include <nlohmann/json.hpp>

#include "tovan/core/json.hpp"
#include "tovan/core/utf8.hpp"

namespace tovan::json {
namespace {

using nl = nlohmann::json;

constexpr std::string_view bom = "\xEF\xBB\xBF";

Error syntax(std::string message) {
  if (message.size() > 200) message = message.substr(0, 200) + "...";
  return Error{ErrorKind::Syntax, std::move(message), {}, 0};
}

// Bytes that end a plain run of text: controls, '"', '\\' and non-ASCII.
bool ends_run(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error too_deep(std::size_t limit) { return syntax("nesting deeper than " + std::to_string(limit) + " levels"); }

class Builder {
 public:
  explicit Builder(std::size_t depth_limit) : depth_limit_(std::min(depth_limit, max_depth)) {}
  bool null() { return put(Value()); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(nl::number_integer_t i) { return put(Value(i)); }
  bool number_unsigned(nl::number_unsigned_t u) { return put(Value(u)); }
  bool number_float(nl::number_float_t d, const nl::string_t& literal) {
    // The lexer turns integers beyond 64 bits into floats; remember that the
    // text was a whole number so integer fields call it out of range.
    const bool whole = literal.find_first_of(".eE") == nl::string_t::npos;
    return put(whole ? Value::big_integer(d) : Value(d));
  }
  bool string(nl::string_t& s) { return put(Value(std::move(s))); }
  bool binary(nl::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Value(Value::Object{})); }
  bool key(nl::string_t& k) {
    open_.back()->if_object()->push_back({std::move(k), Value()});
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value(Value::Array{})); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = syntax(e.what());
    return false;
  }

  tl::expected<Value, Error> finish(bool ok) {
    if (!ok || error_) return tl::unexpected(error_ ? std::move(*error_) : syntax("malformed JSON"));
    return std::move(root_);
  }

 private:
  Value* slot() {
    if (open_.empty()) return &root_;
    Value* top = open_.back();
    if (auto* a = top->if_array()) return &a->emplace_back();
    return &top->if_object()->back().value;  // the member its key made
  }
  bool put(Value v) {
    *slot() = std::move(v);
    return true;
  }
  bool open(Value v) {
    if (open_.size() >= depth_limit_) {
      error_ = too_deep(depth_limit_);
      return false;
    }
    Value* s = slot();
    *s = std::move(v);
    open_.push_back(s);
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  std::size_t depth_limit_;
  Value root_;
  std::vector<Value*> open_;
  std::optional<Error> error_;
};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The one-pass reader: plain runs of text copied whole, no events, no
// per-byte calls. It stops at the first thing the general parser must judge.
class QuickReader {
 public:
  QuickReader(std::string_view text, std::size_t depth_limit)
      : text_(text), depth_limit_(std::min(depth_limit, max_depth)) {}

  std::optional<Value> read() {
    Value root;
    std::vector<Value*> open;
    Value* slot = &root;
    while (true) {
      skip_blanks();
      if (at_ >= text_.size()) return std::nullopt;
      const char c = text_[at_];
      if (c == '{' || c == '[') {
        if (open.size() >= depth_limit_) return std::nullopt;
        ++at_;
        *slot = c == '{' ? Value(Value::Object{}) : Value(Value::Array{});
        open.push_back(slot);
        skip_blanks();
        if (at_ < text_.size() && text_[at_] == (c == '{' ? '}' : ']')) {
          ++at_;
          open.pop_back();
        } else {
          slot = next_slot(*open.back());
          if (!slot) return std::nullopt;
          continue;
        }
      } else if (!scalar(*slot)) {
        return std::nullopt;
      }
      // After a value: close what ends here, then find the next slot.
      while (true) {
        skip_blanks();
        if (open.empty()) {
          if (at_ != text_.size()) return std::nullopt;
          return root;
        }
        if (at_ >= text_.size()) return std::nullopt;
        const char d = text_[at_++];
        const bool in_object = open.back()->if_object() != nullptr;
        if (d == (in_object ? '}' : ']')) {
          open.pop_back();
          continue;
        }
        if (d != ',') return std::nullopt;
        skip_blanks();
        slot = next_slot(*open.back());
        if (!slot) return std::nullopt;
        break;
      }
    }
  }

 private:
  void skip_blanks() {
    while (at_ < text_.size() && blank(text_[at_])) ++at_;
  }

  // The place of the container's next value; in an object, after its key.
  Value* next_slot(Value& container) {
    if (auto* a = container.if_array()) return &a->emplace_back();
    auto key = read_string_token(text_, at_);
    if (!key) return nullptr;
    skip_blanks();
    if (at_ >= text_.size() || text_[at_] != ':') return nullptr;
    ++at_;
    auto* o = container.if_object();
    o->push_back({std::move(*key), Value()});
    return &o->back().value;
  }

  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool scalar(Value& slot) {
    const char c = text_[at_];
    if (c == '"') {
      auto s = read_string_token(text_, at_);
      if (!s) return false;
      slot = Value(std::move(*s));
      return true;
    }
    if (c == 't' && literal("true")) return slot = Value(true), true;
    if (c == 'f' && literal("false")) return slot = Value(false), true;
    if (c == 'n' && literal("null")) return slot = Value(), true;
    return integer(slot);
  }

  // Whole numbers that fit 64 bits; fractions, exponents and larger numbers
  // are the general parser's.
  bool integer(Value& slot) {
    std::size_t i = at_;
    const bool negative = text_[i] == '-';
    if (negative) ++i;
    const std::size_t first = i;
    while (i < text_.size() && text_[i] >= '0' && text_[i] <= '9') ++i;
    const std::size_t digits = i - first;
    if (digits == 0 || digits > 18 || (digits > 1 && text_[first] == '0')) return false;
    if (i < text_.size() && (text_[i] == '.' || text_[i] == 'e' || text_[i] == 'E')) return false;
    std::uint64_t u = 0;
    for (std::size_t k = first; k < i; ++k) u = u * 10 + static_cast<std::uint64_t>(text_[k] - '0');
    slot = negative ? Value(-static_cast<std::int64_t>(u)) : Value(u);
    at_ = i;
    return true;
  }

  std::string_view text_;
  std::size_t depth_limit_;
  std::size_t at_ = 0;
};

tl::expected<Value, Error> build(std::string_view text, std::size_t depth_limit = max_depth,
                                 bool quick = true) {
  // The parser would skip a byte-order mark; a stored format must not have one.
  if (text.starts_with(bom)) return tl::unexpected(syntax("byte-order mark before the value"));
  // The parser takes a zero byte for the end of the input and would ignore
  // whatever follows it; JSON text never holds one.
  if (text.find('\0') != std::string_view::npos) return tl::unexpected(syntax("zero byte in the text"));
  if (quick) {
    if (auto value = parse_common(text, depth_limit)) return std::move(*value);
  }
  Builder b(depth_limit);
  const bool ok = nl::sax_parse(text.data(), text.data() + text.size(), &b);
  return b.finish(ok);
}

// What a generic reader's object gives: keys in ascending byte order, the last
// of repeated keys kept.
void to_parsed_form(Value& v) {
  if (auto* a = v.if_array()) {
    for (auto& e : *a) to_parsed_form(e);
    return;
  }
  auto* o = v.if_object();
  if (!o) return;
  std::stable_sort(o->begin(), o->end(), [](const auto& x, const auto& y) { return x.key < y.key; });
  Value::Object kept;
  kept.reserve(o->size());
  for (std::size_t i = 0; i < o->size(); ++i) {
    if (i + 1 < o->size() && (*o)[i + 1].key == (*o)[i].key) continue;
    kept.push_back(std::move((*o)[i]));
  }
  for (auto& m : kept) to_parsed_form(m.value);
  *o = std::move(kept);
}

tl::expected<Value, Error> convert(const nl& j, std::size_t depth) {
  switch (j.type()) {
    case nl::value_t::null:
    case nl::value_t::discarded: return Value();
    case nl::value_t::boolean: return Value(j.get<bool>());
    case nl::value_t::number_integer: return Value(j.get<std::int64_t>());
    case nl::value_t::number_unsigned: return Value(j.get<std::uint64_t>());
    case nl::value_t::number_float: return Value(j.get<double>());
    case nl::value_t::string: return Value(j.get_ref<const std::string&>());
    case nl::value_t::binary: return tl::unexpected(syntax("binary value"));
    case nl::value_t::array:
    case nl::value_t::object: break;
  }
  if (depth >= max_depth) return tl::unexpected(too_deep(max_depth));
  if (j.is_array()) {
    Value::Array a;
    a.reserve(j.size());
    for (const auto& e : j) {
      auto v = convert(e, depth + 1);
      if (!v) return v;
      a.push_back(std::move(*v));
    }
    return Value(std::move(a));
  }
  Value::Object o;
  o.reserve(j.size());
  for (const auto& [k, e] : j.items()) {
    auto v = convert(e, depth + 1);
    if (!v) return v;
    o.push_back({k, std::move(*v)});
  }
  return Value(std::move(o));
}

}  // namespace

std::optional<std::string> read_string_token(std::string_view text, std::size_t& at) {
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  std::size_t i = at + 1;
  std::string out;
  while (true) {
    std::size_t run = i;
    while (run < text.size() && !ends_run(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i >= text.size()) return std::nullopt;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') break;
    if (c >= 0x80) {
      // Copied as it stands when well formed, as the general parser would.
      std::size_t end = i + 1;
      while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
      if (!utf8::valid(text.substr(i, end - i))) return std::nullopt;
      out.append(text.data() + i, end - i);
      i = end;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) return std::nullopt;  // a control byte
    const char e = text[i + 1];
    i += 2;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        if (i + 4 > text.size()) return std::nullopt;
        char32_t cp = 0;
        for (std::size_t k = i; k < i + 4; ++k) {
          const int d = hex_digit(text[k]);
          if (d < 0) return std::nullopt;
          cp = cp * 16 + static_cast<char32_t>(d);
        }
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDFFF) return std::nullopt;  // pairs are the general parser's
        utf8::append(out, cp);
        break;
      }
      default: return std::nullopt;
    }
  }
  at = i + 1;
  return out;
}

tl::expected<Value, Error> parse_general(std::string_view text, std::size_t depth_limit) {
  return build(text, depth_limit, /*quick=*/false);
}

std::optional<Value> parse_common(std::string_view text, std::size_t depth_limit) {
  return QuickReader(text, depth_limit).read();
}

tl::expected<Value, Error> parse_strict(std::string_view text) { return build(text); }

tl::expected<Value, Error> parse_strict_within(std::string_view text, std::size_t depth_limit) {
  return build(text, depth_limit);
}

tl::expected<Value, Error> parse_lenient(std::string_view text) {
  auto v = build(text);
  if (v) to_parsed_form(*v);
  return v;
}

tl::expected<Value, Error> from_parsed(const nlohmann::json& parsed) { return convert(parsed, 0); }

}  // namespace tovan::json
