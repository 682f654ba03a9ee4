/*
 * Turns JSON values into typed C++ objects and back, choosing a Codec specialization at compile
 * time from the target type. A read walks the parsed value recursively; the first refusal is
 * recorded in the shared Ctx and travels up as false, and the entry points turn it into an Error
 * and drop the half-read object. Writing sends the object to a Sink as a stream of keys, scalars
 * and brackets. Records and tagged unions lean on each other: a union reads its tag and hands the
 * remaining members to the chosen record's codec, while a record passes keys it does not know to
 * its flattened unions. The event reader in json_events.hpp promises the same results, so a change
 * to which input is accepted, or which refusal comes first, has to hold there too.
 */
#pragma once
// The JSON codec of the system's records: each record declares its fields
// once (see json_record.hpp) and gets its reader and its compact, pretty and
// value writers here.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "tovan/core/json_record.hpp"
#include "tovan/core/json_value.hpp"
#include "tovan/core/json_write.hpp"

namespace tovan::json {

// ---------------------------------------------------------------- codec core

namespace detail {

// Created fresh by an entry point for one read and passed by reference through the nested codecs.
// The error means something only once a read has returned false.
struct Ctx {
  bool text = false;  // reading from a text rather than a parsed value
  Error error;
};

// Codecs return the result of these functions directly as the result of their own read, so each
// has to yield false. fail_type is used for a value of the wrong kind, fail_value for one of a
// usable kind whose content does not fit.
bool fail_type(Ctx& c, const Value& found, std::string_view expected);
bool fail_value(Ctx& c, const Value& found, std::string_view expected);
bool fail_length(Ctx& c, std::size_t index, std::string expected);
bool fail_missing(Ctx& c, std::string_view key);
bool fail_duplicate(Ctx& c, std::string_view key);
bool fail_variant(Ctx& c, std::string_view read, std::span<const std::string_view> accepted);
bool fail_trailing(Ctx& c, std::size_t count);
std::string with_elements(std::string_view what, std::size_t n);  // "{what} with n element(s)"
std::string in_sequence(std::size_t n);                           // "n element(s) in sequence"

// The name follows from size and signedness alone, so different C++ types of the same width, such
// as long and long long on 64-bit Linux, are reported alike as i64.
template <class T>
std::string_view int_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Calls f.template operator()<I>() for the run-time index k < N: the one way
// a field or a variant chosen at run time reaches its compile-time code.
template <std::size_t N, class F>
bool with_index(std::size_t k, F&& f) {
  // Stays false when k is not below N, and no error is recorded then, so callers check k first.
  bool ok = false;
  // The fold stops at the matching index whether or not f succeeded, because the comma expression
  // yields true after the call; f's own result travels out through ok.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((I == k ? (ok = f.template operator()<I>(), true) : false) || ...);
  }(std::make_index_sequence<N>{});
  return ok;
}

// Whether V is a named value of its enumeration: the compiler spells a named
// value by its name and any other as a cast, "(E)3".
template <auto V>
consteval bool is_named_enumerator() {
  // The GCC and Clang text of this function's signature includes the template argument. The last
  // "V = " is taken, and the character four places on is the first of the spelled value. If the
  // marker is not found the answer is false, which makes the name table check fail at compile time
  // instead of passing unnoticed.
  const std::string_view f = __PRETTY_FUNCTION__;
  const auto at = f.rfind("V = ");
  return at != std::string_view::npos && f[at + 4] != '(';
}

// An enumeration's name table: one non-empty, distinct name per enumerator,
// numbered from 0 without gaps.
template <class E, std::size_t N>
consteval bool names_every_enumerator(const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i].empty()) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (names[i] == names[j]) return false;
  }
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    // The values 0 to N-1 must all be named and the value N must not be. With three names, an
    // enumerator of value 3 added without a fourth name therefore stops the build.
    return (is_named_enumerator<static_cast<E>(I)>() && ...) && !is_named_enumerator<static_cast<E>(N)>();
  }(std::make_index_sequence<N>{});
}

}  // namespace detail

// Declared without a body, so using a type that has no codec is a compile error. A read returns
// false after recording an error, and the target may then be partly filled, as happens with
// records.
template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static bool read(const Value& v, std::string& out, detail::Ctx& c);
  static void write(Sink& s, const std::string& x) { s.string(x); }
};

template <>
struct Codec<bool> {
  static bool read(const Value& v, bool& out, detail::Ctx& c);
  static void write(Sink& s, bool x) { s.boolean(x); }
};

template <>
struct Codec<double> {
  static bool read(const Value& v, double& out, detail::Ctx& c);
  static void write(Sink& s, double x) { s.number(x); }
};

template <std::integral T>
  requires(!std::same_as<T, bool>)
struct Codec<T> {
  static bool read(const Value& v, T& out, detail::Ctx& c) {
    using L = std::numeric_limits<T>;
    // A value may hold its integer unsigned or signed, so both forms are tried for any T.
    // Comparing as 64-bit unsigned before the cast prevents wrapping: 200 read as i8 exceeds 127
    // and is refused instead of becoming -56.
    if (const auto* u = v.if_uint()) {
      if (*u > static_cast<std::uint64_t>(L::max())) return detail::fail_value(c, v, detail::int_name<T>());
      out = static_cast<T>(*u);
      return true;
    }
    if (const auto* i = v.if_int()) {
      if constexpr (std::is_unsigned_v<T>) {
        // The sign has to be checked before the cast below: -1 as a 64-bit unsigned number is the
        // largest u64, which would pass the range check for u64.
        if (*i < 0) return detail::fail_value(c, v, detail::int_name<T>());
        if (static_cast<std::uint64_t>(*i) > static_cast<std::uint64_t>(L::max()))
          return detail::fail_value(c, v, detail::int_name<T>());
      } else if (*i < static_cast<std::int64_t>(L::min()) || *i > static_cast<std::int64_t>(L::max())) {
        return detail::fail_value(c, v, detail::int_name<T>());
      }
      out = static_cast<T>(*i);
      return true;
    }
    // An integer too large for the two forms above is still an integer, so it is refused as a bad
    // value and not as a wrong type.
    if (v.is_big_integer()) return detail::fail_value(c, v, detail::int_name<T>());
    return detail::fail_type(c, v, detail::int_name<T>());
  }
  static void write(Sink& s, T x) {
    if constexpr (std::is_signed_v<T>) s.integer(x);
    else s.uinteger(x);
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read(const Value& v, std::optional<T>& out, detail::Ctx& c) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    // Read into a separate object so that a refused value leaves the target as it was. This also
    // requires T to be default-constructible.
    T x{};
    if (!Codec<T>::read(v, x, c)) return false;
    out = std::move(x);
    return true;
  }
  static void write(Sink& s, const std::optional<T>& x) {
    if (x) Codec<T>::write(s, *x);
    else s.null();
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool read(const Value& v, std::vector<T>& out, detail::Ctx& c) {
    const auto* a = v.if_array();
    if (!a) return detail::fail_type(c, v, "a sequence");
    // Filled aside and moved over at the end: earlier contents of the target are replaced, not
    // appended to, and survive if an element is refused.
    std::vector<T> xs;
    xs.reserve(a->size());
    for (const Value& e : *a) {
      T x{};
      if (!Codec<T>::read(e, x, c)) return false;
      xs.push_back(std::move(x));
    }
    out = std::move(xs);
    return true;
  }
  static void write(Sink& s, const std::vector<T>& xs) {
    s.begin_array();
    for (const T& x : xs) Codec<T>::write(s, x);
    s.end_array();
  }
};

namespace detail {
template <class Map>
struct MapCodec {
  using T = typename Map::mapped_type;
  static bool read(const Value& v, Map& out, Ctx& c) {
    const auto* o = v.if_object();
    if (!o) return fail_type(c, v, "a map");
    Map m;
    for (const auto& member : *o) {
      T x{};
      if (!Codec<T>::read(member.value, x, c)) return false;
      m.insert_or_assign(member.key, std::move(x));  // a repeated key keeps the last value
    }
    out = std::move(m);
    return true;
  }
  static void write(Sink& s, const Map& m) {
    s.begin_object();
    // Members come out in the map's own iteration order: sorted by key for std::map, unspecified
    // for std::unordered_map, so two equal unordered maps may produce different texts.
    for (const auto& [k, x] : m) {
      s.key(k);
      Codec<T>::write(s, x);
    }
    s.end_object();
  }
};
}  // namespace detail

template <class T>
struct Codec<std::map<std::string, T>> : detail::MapCodec<std::map<std::string, T>> {};
template <class T>
struct Codec<std::unordered_map<std::string, T>> : detail::MapCodec<std::unordered_map<std::string, T>> {};

template <class E>
  requires IsEnum<E>
struct Codec<E> {
  static constexpr auto& names = Enum<E>::names;
  static_assert(detail::names_every_enumerator<E>(Enum<E>::names),
                "Enum<E>::names needs one distinct name per enumerator, in order");

  // Accepts the name as a string or as the single key of an object whose value is null, so "a" and
  // {"a": null} read alike. Writing uses the string form.
  static bool read(const Value& v, E& out, detail::Ctx& c) {
    if (const auto* s = v.if_string()) return by_name(*s, out, c);
    if (const auto* o = v.if_object()) {
      if (o->size() != 1) return detail::fail_value(c, v, "map with a single key");
      const auto& m = o->front();
      // The name is judged before the member's value, so an unknown name is the error reported
      // even when the value is wrong as well.
      if (!by_name(m.key, out, c)) return false;
      if (!m.value.is_null()) return detail::fail_type(c, m.value, "unit variant");
      return true;
    }
    return detail::fail_type(c, v, std::string("enum ") + std::string(Enum<E>::name));
  }
  static void write(Sink& s, E x) { s.string(name_of(x)); }
  // The enumerator's number is the index into the table, which the static_assert above makes valid
  // for named enumerators. There is no bounds check, so x must be one of them.
  static std::string_view name_of(E x) { return names[static_cast<std::size_t>(x)]; }

 private:
  static bool by_name(std::string_view text, E& out, detail::Ctx& c) {
    // The position in the table is the enumerator's value, so reordering the names without the
    // enumerators would change what a text means.
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) {
        out = static_cast<E>(i);
        return true;
      }
    }
    return detail::fail_variant(c, text, names);
  }
};

// A record: object form, positional form, and writers, all from Record<T>::fields.
template <class T>
  requires IsRecord<T>
struct Codec<T> {
  using R = Record<T>;
  static constexpr auto& fields = R::fields;
  static constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(R::fields)>>;
  using Seq = std::make_index_sequence<N>;

  // The leading false gives a record without fields a defined answer.
  static constexpr bool any_flatten() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
      return (false || ... || std::get<I>(fields).flatten);
    }(Seq{});
  }
  // A flattened union lives on the keys its record does not know, and an array has no keys, so
  // such a record is never read by position even if it does not ask for object_only itself.
  static constexpr bool object_only() {
    if constexpr (requires { R::object_only; }) {
      if (R::object_only) return true;
    }
    return any_flatten();
  }
  static std::string description() { return "struct " + std::string(R::name); }
  static std::string length_description() { return detail::with_elements(description(), N); }

  static bool read(const Value& v, T& out, detail::Ctx& c) {
    if (const auto* o = v.if_object()) {
      // Members are reached through a getter because a union passes a list of pointers to the
      // members it kept, while a plain object is indexed directly.
      return read_members(o->size(), [o](std::size_t i) -> const Value::Member& { return (*o)[i]; }, out, c);
    }
    if (const auto* a = v.if_array(); a && !object_only()) {
      if (!read_positional(*a, out, c, length_description())) return false;
      // Surplus elements are judged after the fields have been read, so a bad element among the
      // first N is reported before the excess length.
      return a->size() <= N || detail::fail_trailing(c, a->size());
    }
    return detail::fail_type(c, v, description());
  }

  // Object form over members given by index (an object's, or a union's kept keys).
  template <class Get>
  static bool read_members(std::size_t count, Get get, T& out, detail::Ctx& c) {
    std::array<bool, N> seen{};
    std::vector<const Value::Member*> aside;
    for (std::size_t i = 0; i < count; ++i) {
      const Value::Member& m = get(i);
      const std::size_t k = index_of(m.key);
      if (k == N) {
        // Unknown keys are ignored unless the record has a flattened field. They are set aside in
        // order and with repeats, so that the union can notice a duplicate tag or field. The
        // pointers refer into the value being read, which outlives this call.
        if constexpr (any_flatten()) aside.push_back(&m);
        continue;
      }
      // A repeated known key is refused, unlike in a map, where the last value wins.
      if (seen[k]) return detail::fail_duplicate(c, m.key);
      seen[k] = true;
      if (!read_field(k, m.value, out, c)) return false;
    }
    // Left-out fields are settled before the flattened unions are read, so a missing ordinary
    // field is reported ahead of a missing tag.
    bool ok = settle(seen, out, c);
    if constexpr (any_flatten()) {
      ok = ok && [&]<std::size_t... I>(std::index_sequence<I...>) {
        return (true && ... && read_flattened<I>(aside, out, c));
      }(Seq{});
    }
    return ok;
  }

  // Positional form: one element per field; fields past the end take their
  // defaults, the first one without a default is the length error. Elements
  // past the fields are the caller's to judge.
  static bool read_positional(std::span<const Value> items, T& out, detail::Ctx& c,
                              const std::string& what) {
    bool ok = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((ok = ok && positional_field<I>(items, out, c, what)), ...);
    }(Seq{});
    return ok;
  }

  static void write(Sink& s, const T& x) {
    s.begin_object();
    write_fields(s, x);
    s.end_object();
  }

  // Kept apart from the braces so that a union can write its tag first and then the fields within
  // the same object.
  static void write_fields(Sink& s, const T& x) {
    [&]<std::size_t... I>(std::index_sequence<I...>) { (write_field<I>(s, x), ...); }(Seq{});
  }

  // The object keys by field; a flattened field has none of its own.
  static constexpr std::array<std::string_view, N> keys = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, N>{(std::get<I>(fields).flatten ? std::string_view() : std::get<I>(fields).key)...};
  }(Seq{});

  // Returns N for an unknown key. Empty entries are skipped, so an empty key in the input cannot
  // select a flattened field.
  static std::size_t index_of(std::string_view key) {
    for (std::size_t i = 0; i < N; ++i)
      if (!keys[i].empty() && keys[i] == key) return i;
    return N;
  }

  // The fields an object left out: their defaults, or the first missing one.
  static bool settle(const std::array<bool, N>& seen, T& out, detail::Ctx& c) {
    // Runs in declaration order and stops at the first failure: if two required fields are absent,
    // the one declared first is named, whatever the order of keys in the text.
    bool ok = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((ok = ok && (seen[I] || settle_one<I>(out, c))), ...);
    }(Seq{});
    return ok;
  }

 private:

  static bool read_field(std::size_t k, const Value& v, T& out, detail::Ctx& c) {
    return detail::with_index<N>(k, [&]<std::size_t I>() { return read_one<I>(v, out, c); });
  }

  template <std::size_t I>
  static bool read_one(const Value& v, T& out, detail::Ctx& c) {
    const auto& f = std::get<I>(fields);
    using M = typename std::remove_cvref_t<decltype(f)>::Type;
    return Codec<M>::read(v, out.*(f.member), c);
  }

  template <std::size_t I>
  static bool settle_one(T& out, detail::Ctx& c) {
    const auto& f = std::get<I>(fields);
    using F = std::remove_cvref_t<decltype(f)>;
    // Nothing to settle: a flattened field has no key that could be marked seen, and
    // read_flattened fills it afterwards.
    if (f.flatten) return true;
    // A declared default wins over the type, so an optional field with its own default takes that.
    // Without one, an absent optional becomes empty, and any other absent field is an error.
    if constexpr (F::has_default) {
      out.*(f.member) = f.default_value();
      return true;
    } else if constexpr (detail::is_optional<typename F::Type>::value) {
      (out.*(f.member)).reset();
      return true;
    } else {
      return detail::fail_missing(c, f.key);
    }
  }

  template <std::size_t I>
  static bool read_flattened(const std::vector<const Value::Member*>& aside, T& out, detail::Ctx& c) {
    const auto& f = std::get<I>(fields);
    using M = typename std::remove_cvref_t<decltype(f)>::Type;
    // read_kept exists only in the union codec, so the type is tested at compile time before the
    // flatten flag is looked at. Each flattened field gets the full list set aside, and keys its
    // variant does not know are dropped there without an error.
    if constexpr (IsUnion<M>) {
      if (f.flatten) return Codec<M>::read_kept(aside, out.*(f.member), c);
    }
    return true;
  }

  template <std::size_t I>
  static bool positional_field(std::span<const Value> items, T& out, detail::Ctx& c, const std::string& what) {
    const auto& f = std::get<I>(fields);
    using F = std::remove_cvref_t<decltype(f)>;
    if (I < items.size()) return Codec<typename F::Type>::read(items[I], out.*(f.member), c);
    if constexpr (F::has_default) {
      out.*(f.member) = f.default_value();
      return true;
    } else {
      return detail::fail_length(c, I, what);
    }
  }

  template <std::size_t I>
  static void write_field(Sink& s, const T& x) {
    const auto& f = std::get<I>(fields);
    using M = typename std::remove_cvref_t<decltype(f)>::Type;
    const M& value = x.*(f.member);
    if constexpr (IsUnion<M>) {
      // Handled ahead of the other flags because a flattened union has no key of its own: its tag
      // and fields go straight into the enclosing object.
      if (f.flatten) {
        Codec<M>::write_inline(s, value);
        return;
      }
    }
    if (f.only_read) return;
    if constexpr (detail::is_optional<M>::value) {
      // An absent optional is skipped only if the field asks for it; otherwise its key is written
      // with null.
      if (f.omit_absent && !value) return;
    }
    s.key(f.key);
    Codec<M>::write(s, value);
  }
};

// A tagged union: std::variant whose alternatives are records.
template <class V>
  requires IsUnion<V>
struct Codec<V> {
  using U = Union<V>;
  // Counts the alternatives. Their order in the variant must match U::tags, since both reading and
  // writing use the tag's position as the variant index.
  static constexpr std::size_t N = std::variant_size_v<V>;
  using Seq = std::make_index_sequence<N>;

  static constexpr bool numbered() {
    if constexpr (requires { U::numbered; }) return U::numbered;
    else return false;
  }
  static constexpr bool wraps_records() {
    if constexpr (requires { U::wraps_records; }) return U::wraps_records;
    else return false;
  }

  static bool read(const Value& v, V& out, detail::Ctx& c) {
    if (const auto* o = v.if_object()) {
      std::vector<const Value::Member*> members;
      members.reserve(o->size());
      for (const auto& m : *o) members.push_back(&m);
      return read_kept(members, out, c);
    }
    if (const auto* a = v.if_array()) {
      // The first element is the tag and the rest are the chosen record's fields in order: for
      // Request, ["start", "a", "b"] gives a Start with config "a" and provider "b". An empty
      // array therefore counts as lacking the tag.
      if (a->empty()) return detail::fail_missing(c, U::tag_key);
      std::size_t k = 0;
      if (!read_tag(a->front(), k, c)) return false;
      return read_alt_positional(k, std::span<const Value>(*a).subspan(1), out, c);
    }
    return detail::fail_type(c, v, "internally tagged enum " + std::string(U::name));
  }

  // Object form over a list of members: the tag may stand anywhere; every
  // other member is kept, in order with repeats, for the variant's fields.
  static bool read_kept(const std::vector<const Value::Member*>& members, V& out, detail::Ctx& c) {
    // For {"provider": "p", "op": "start", "config": "c"} the tag gives k = 1 and kept holds
    // provider and config. Repeats are not filtered here because read_members has to see them to
    // refuse them.
    std::vector<const Value::Member*> kept;
    kept.reserve(members.size());
    bool tagged = false;
    std::size_t k = 0;
    for (const auto* m : members) {
      if (m->key != U::tag_key) {
        kept.push_back(m);
        continue;
      }
      if (tagged) return detail::fail_duplicate(c, U::tag_key);
      if (!read_tag(m->value, k, c)) return false;
      tagged = true;
    }
    if (!tagged) return detail::fail_missing(c, U::tag_key);
    return detail::with_index<N>(k, [&]<std::size_t I>() {
      using A = std::variant_alternative_t<I, V>;
      // Filled aside and moved in only on success, so a refused input does not switch the variant
      // to another alternative.
      A alt{};
      if (!Codec<A>::read_members(kept.size(), [&](std::size_t i) -> const Value::Member& { return *kept[i]; },
                                  alt, c))
        return false;
      out.template emplace<I>(std::move(alt));
      return true;
    });
  }

  static void write(Sink& s, const V& x) {
    s.begin_object();
    write_inline(s, x);
    s.end_object();
  }

  // The tag and the variant's fields, without braces.
  static void write_inline(Sink& s, const V& x) {
    // The tag goes first because that is the layout the event reader can follow without gathering
    // the object into a value.
    s.key(U::tag_key);
    s.string(U::tags[x.index()]);
    std::visit([&](const auto& alt) { Codec<std::remove_cvref_t<decltype(alt)>>::write_fields(s, alt); }, x);
  }

 private:
  static bool read_tag(const Value& v, std::size_t& k, detail::Ctx& c) {
    if (const auto* s = v.if_string()) {
      for (std::size_t i = 0; i < N; ++i) {
        if (U::tags[i] == *s) {
          k = i;
          return true;
        }
      }
      return detail::fail_variant(c, *s, U::tags);
    }
    // Only a union that declares itself numbered takes an index as its tag; elsewhere a number is
    // a wrong type. With five alternatives, 0 to 4 would be accepted and 5 refused as out of
    // range.
    if constexpr (numbered()) {
      if (const auto* u = v.if_uint()) {
        if (*u >= N) return detail::fail_value(c, v, "variant index 0 <= i < " + std::to_string(N));
        k = static_cast<std::size_t>(*u);
        return true;
      }
      // A positive integer too large for 64 bits is refused as out of range like any other
      // excessive index, while negative numbers fall through to the type error.
      if (v.is_big_integer() && *v.if_float() > 0)
        return detail::fail_value(c, v, "variant index 0 <= i < " + std::to_string(N));
    }
    return detail::fail_type(c, v, "variant identifier");
  }

  static bool read_alt_positional(std::size_t k, std::span<const Value> rest, V& out, detail::Ctx& c) {
    return detail::with_index<N>(k, [&]<std::size_t I>() {
      using A = std::variant_alternative_t<I, V>;
      constexpr std::size_t fields = Codec<A>::N;
      A alt{};
      if constexpr (fields > 0) {
        // The wording for too few elements names either the record itself or the variant within
        // its union, depending on wraps_records.
        const std::string what = wraps_records()
                                     ? Codec<A>::length_description()
                                     : detail::with_elements("struct variant " + std::string(U::name) +
                                                                 "::" + std::string(Record<A>::name),
                                                             fields);
        if (!Codec<A>::read_positional(rest, alt, c, what)) return false;
      }
      // Checked for alternatives without fields too: ["ping"] is a valid Request, but ["ping", 1]
      // is refused. Errors within the fields come before this one.
      if (rest.size() > fields) return detail::fail_length(c, rest.size(), detail::in_sequence(fields));
      out.template emplace<I>(std::move(alt));
      return true;
    });
  }
};

// ---------------------------------------------------------------- entry points

template <class T>
tl::expected<T, Error> read(const Value& v) {
  detail::Ctx c;
  T out{};
  if (!Codec<T>::read(v, out, c)) return tl::unexpected(std::move(c.error));
  return out;
}

template <class T>
tl::expected<T, Error> read_text(std::string_view text) {
  // The whole text is parsed before any field is looked at, so a syntax error anywhere takes
  // precedence over a wrong type or a missing key.
  auto v = parse_strict(text);
  if (!v) return tl::unexpected(std::move(v.error()));
  detail::Ctx c;
  c.text = true;
  T out{};
  if (!Codec<T>::read(*v, out, c)) return tl::unexpected(std::move(c.error));
  return out;
}

template <class T>
void write_compact(std::string& out, const T& x) {
  TextWriter w(out, false);
  Codec<T>::write(w, x);
}

template <class T>
std::string to_compact(const T& x) {
  std::string out;
  write_compact(out, x);
  return out;
}

template <class T>
std::string to_pretty(const T& x) {
  std::string out;
  TextWriter w(out, true);
  Codec<T>::write(w, x);
  return out;
}

template <class T>
Value to_value(const T& x) {
  // Goes through the compact text so that the field rules for writing, such as omitted optionals
  // and fields that are only read, apply here without a second implementation. The cost is one
  // write and one parse.
  return value_of_written(to_compact(x));
}
}  // namespace tovan::json
