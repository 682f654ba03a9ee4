#pragma once
// The declarations a record header needs to describe its JSON form, without
// the codec: include "tovan/core/json.hpp" where records are read or written.
//
// A record declares itself with a specialisation of Record<T>:
//
//   template <> struct json::Record<Node> {
//     static constexpr std::string_view name = "Node";
//     static constexpr auto fields = std::tuple{
//         json::field("name", &Node::name), json::field("port", &Node::port), ...};
//   };
//
// Field options: or_default() (value-initialised) or or_default(v) when the key
// may be missing; omit_when_absent() for an optional the writer leaves out when
// absent; flattened() for a tagged union whose tag and fields stand in the
// record's own object; read_only() for a field read but never written.
// Record<T> may also set `object_only = true`.
// An enumeration without data specialises Enum<E> with `name` and `names`, one
// name per enumerator in order (checked when compiled); a tagged union
// (std::variant of records) specialises Union<V> with `name`, `tag_key`,
// `tags`, and optionally `numbered` (integer tags accepted) and
// `wraps_records` (variants described as the records they wrap).

#include <array>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace tovan::json {

template <class T>
struct Record;
template <class E>
struct Enum;
template <class V>
struct Union;

struct NoDefault {};
struct ValueInit {};

template <class C, class M, class D = NoDefault>
struct Field {
  using Owner = C;
  using Type = M;
  static constexpr bool has_default = !std::is_same_v<D, NoDefault>;

  std::string_view key;
  M C::*member;
  D def{};
  bool omit_absent = false;
  bool flatten = false;
  bool only_read = false;

  constexpr Field<C, M, ValueInit> or_default() const { return {key, member, {}, omit_absent, flatten, only_read}; }
  template <class V>
  constexpr Field<C, M, M> or_default(V v) const {
    return {key, member, M(v), omit_absent, flatten, only_read};
  }
  constexpr Field omit_when_absent() const {
    Field f = *this;
    f.omit_absent = true;
    return f;
  }
  constexpr Field flattened() const {
    Field f = *this;
    f.flatten = true;
    return f;
  }
  // Read from files of earlier versions, never written.
  constexpr Field read_only() const {
    Field f = *this;
    f.only_read = true;
    return f;
  }
  M default_value() const {
    if constexpr (std::is_same_v<D, M>) return def;
    else return M{};
  }
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member) {
  return {key, member};
}

template <class T>
concept IsRecord = requires { Record<T>::name; Record<T>::fields; };
template <class T>
concept IsEnum = std::is_enum_v<T> && requires { Enum<T>::names; };
template <class T>
concept IsUnion = requires { Union<T>::tag_key; Union<T>::tags; };

}  // namespace tovan::json
