#pragma once
// JSON values as the system's records see them: a parsed value that keeps what
// the stored formats care about (member order, repeated keys, integer versus
// float), the readers that make one, and the error kinds they report.

#include <cstddef>
#include <cstdint>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

namespace tovan::json {

// ---------------------------------------------------------------- errors

enum class ErrorKind {
  Syntax,          // not well-formed JSON, or characters after the value
  InvalidType,     // a JSON value of the wrong kind
  InvalidValue,    // an integer out of range, an unknown variant number
  InvalidLength,   // too few or too many elements in a positional form
  MissingField,
  DuplicateField,
  UnknownVariant,
};

std::string_view kind_name(ErrorKind kind);

struct Error {
  ErrorKind kind = ErrorKind::Syntax;
  // Missing/duplicate field: the key. Unknown variant: the text read.
  // Invalid type/value: what was found. Syntax: the parser's message.
  std::string subject;
  // What was expected: a record's description ("struct Node with 4 elements"),
  // a type ("u16"), or for an unknown variant the accepted names.
  std::string expected;
  std::size_t index = 0;  // invalid length: where the elements ran out

  std::string message() const;
  bool operator==(const Error&) const = default;
};

// ---------------------------------------------------------------- values

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };
  struct Member;
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  // Defined below Member: the variant's members need it complete.
  Value();
  Value(std::nullptr_t);
  Value(bool b);
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Value(I i);
  Value(double d);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  explicit Value(Array a);
  explicit Value(Object o);

  // A whole-number literal too large for 64 bits: a float that an integer
  // field refuses as out of range rather than as the wrong type.
  static Value big_integer(double d);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_big_integer() const { return big_integer_; }

  const bool* if_bool() const { return std::get_if<bool>(&data_); }
  const std::int64_t* if_int() const { return std::get_if<std::int64_t>(&data_); }
  const std::uint64_t* if_uint() const { return std::get_if<std::uint64_t>(&data_); }
  const double* if_float() const { return std::get_if<double>(&data_); }
  const std::string* if_string() const { return std::get_if<std::string>(&data_); }
  const Array* if_array() const { return std::get_if<Array>(&data_); }
  const Object* if_object() const { return std::get_if<Object>(&data_); }
  std::string* if_string() { return std::get_if<std::string>(&data_); }
  Array* if_array() { return std::get_if<Array>(&data_); }
  Object* if_object() { return std::get_if<Object>(&data_); }

  // The first member with this key, or null.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  using Data = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object>;

  // Non-negative integers are unsigned, as the parser gives them.
  template <class I>
  static Data integer(I i);

  Data data_;
  bool big_integer_ = false;
};

struct Value::Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

template <class I>
Value::Data Value::integer(I i) {
  if constexpr (std::is_signed_v<I>) {
    if (i < 0) return Data(std::in_place_index<2>, static_cast<std::int64_t>(i));
  }
  return Data(std::in_place_index<3>, static_cast<std::uint64_t>(i));
}

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : data_(b) {}
template <std::integral I>
  requires(!std::same_as<I, bool>)
inline Value::Value(I i) : data_(integer(i)) {}
inline Value::Value(double d) : data_(d) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}
inline Value Value::big_integer(double d) {
  Value v(d);
  v.big_integer_ = true;
  return v;
}

// Nesting deeper than this is refused instead of recursing further.
inline constexpr std::size_t max_depth = 128;

// Text reader: exactly one value, whitespace around it, no byte-order mark.
// Object members keep their text order and every repeat.
tl::expected<Value, Error> parse_strict(std::string_view text);
// The same with the nesting allowed lowered to `depth_limit` (at most max_depth).
tl::expected<Value, Error> parse_strict_within(std::string_view text, std::size_t depth_limit);
// The parsed-value path: a generic JSON reader's result, so each object holds
// its keys in ascending byte order, the last of repeated keys winning.
tl::expected<Value, Error> parse_lenient(std::string_view text);
// Whether an object anywhere in `v` repeats a key: which of the values
// counts would be a guess, so feeds refuse such input.
bool has_repeated_key(const Value& v);
tl::expected<Value, Error> from_parsed(const nlohmann::json& parsed);

}  // namespace tovan::json
