#pragma once
// A record read straight from the parser's events, with no value tree for the
// usual layout: large lists (the subscription cache) cost one pass and no
// second copy of every string. It takes and refuses exactly what read_text<T>
// does and gives the same record; a form the events do not follow directly
// (a positional array, a tag that is not the first key, a map) is gathered
// into a value and read by the codec itself.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "tovan/core/json.hpp"

namespace tovan::json {

namespace detail {

class EventReader;

// Where one value goes: a scalar arrives whole; a container opens a frame.
struct SlotOps {
  bool (*scalar)(void* out, Value& v, EventReader& r);
  bool (*open)(void* out, bool object, EventReader& r);
};
struct Slot {
  void* out = nullptr;
  const SlotOps* ops = nullptr;
};

struct Frame;
// An open object or array being read into its target.
struct FrameOps {
  bool (*key)(Frame& f, std::string& key, EventReader& r);  // objects only
  Slot (*next)(Frame& f);                                    // the slot of the next value
  bool (*close)(Frame& f, EventReader& r);
};
struct Frame {
  void* out = nullptr;
  const FrameOps* ops = nullptr;
  std::uint64_t seen = 0;  // records: the fields read so far
  Slot pending;            // objects: the slot the last key chose
};

// Reads a gathered value with the codec.
using TreeRead = bool (*)(void* out, Value& v, Ctx& c);

class EventReader {
 public:
  EventReader();
  ~EventReader();
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  tl::expected<void, Error> run(std::string_view text, Slot root);

  void push(const Frame& f) { frames_.push_back(f); }
  Frame& top() { return frames_.back(); }
  Ctx& ctx() { return ctx_; }
  // Gathers the container just opened into a value for `read` (none: skipped).
  bool open_tree(void* out, TreeRead read, bool object);
  // Turns the top frame, an object that has only seen `key`, into a gathered value.
  bool top_to_tree(void* out, TreeRead read, std::string key);
  // Hands the gathered value the event that arrived for the slot.
  bool tree_scalar(Value& v);
  bool tree_open(bool object);

  // The parser's events, in the order it sends them.
  bool on_scalar(Value v);
  bool on_key(std::string& key);
  bool on_open(bool object);
  bool on_close();
  bool on_syntax_error(Error e);

 private:
  struct Tree;
  Slot next_slot();
  bool went(bool ok);

  Ctx ctx_;
  Slot root_;
  std::vector<Frame> frames_;
  std::unique_ptr<Tree> tree_;  // at most one, always innermost
  std::size_t tree_depth_ = 0;
  std::size_t depth_ = 0;       // containers open in the whole text
  bool failed_ = false;         // the record is refused; the text is still checked to its end
  std::optional<Error> syntax_;
};

template <class T>
bool read_tree(void* out, Value& v, Ctx& c) {
  return Codec<T>::read(v, *static_cast<T*>(out), c);
}

template <class T>
struct Events;

template <class T>
inline constexpr SlotOps slot_ops{&Events<T>::scalar, &Events<T>::open};

template <class T>
Slot slot_of(T& x) {
  return Slot{&x, &slot_ops<T>};
}

// Any other type: scalars through its codec, containers gathered for it.
template <class T>
struct Events {
  static bool scalar(void* out, Value& v, EventReader& r) {
    if constexpr (std::is_same_v<T, std::string>) {
      if (auto* s = v.if_string()) {
        *static_cast<std::string*>(out) = std::move(*s);
        return true;
      }
    }
    return Codec<T>::read(v, *static_cast<T*>(out), r.ctx());
  }
  static bool open(void* out, bool object, EventReader& r) { return r.open_tree(out, &read_tree<T>, object); }
};

template <class T>
struct Events<std::optional<T>> {
  static bool scalar(void* out, Value& v, EventReader& r) {
    auto& o = *static_cast<std::optional<T>*>(out);
    if (v.is_null()) {
      o.reset();
      return true;
    }
    return Events<T>::scalar(&o.emplace(), v, r);
  }
  static bool open(void* out, bool object, EventReader& r) {
    return Events<T>::open(&static_cast<std::optional<T>*>(out)->emplace(), object, r);
  }
};

template <class T>
struct Events<std::vector<T>> {
  static constexpr FrameOps frame{
      nullptr,
      [](Frame& f) { return slot_of(static_cast<std::vector<T>*>(f.out)->emplace_back()); },
      [](Frame&, EventReader&) { return true; },
  };
  static bool scalar(void* out, Value& v, EventReader& r) {
    return Codec<std::vector<T>>::read(v, *static_cast<std::vector<T>*>(out), r.ctx());
  }
  static bool open(void* out, bool object, EventReader& r) {
    if (object) return r.open_tree(out, &read_tree<std::vector<T>>, true);
    static_cast<std::vector<T>*>(out)->clear();
    r.push(Frame{out, &frame, 0, {}});
    return true;
  }
};

// A record's object form, field by field; `tag` is the key of the union that
// holds it, which may not come again.
template <class T, class U = void>
struct RecordFrame {
  using C = Codec<T>;
  static constexpr std::size_t N = C::N;
  static_assert(N <= 64, "a record's fields are counted in one word");

  template <std::size_t I>
  static Slot field_slot(void* out) {
    return slot_of(static_cast<T*>(out)->*(std::get<I>(C::fields).member));
  }
  static constexpr auto slots = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Slot (*)(void*), N>{&field_slot<I>...};
  }(std::make_index_sequence<N>{});

  static bool key(Frame& f, std::string& key, EventReader& r) {
    if constexpr (!std::is_void_v<U>) {
      if (key == Union<U>::tag_key) return fail_duplicate(r.ctx(), key);
    }
    const std::size_t k = C::index_of(key);
    if (k == N) {
      f.pending = Slot{};  // unknown keys are read and dropped
      return true;
    }
    const std::uint64_t bit = std::uint64_t{1} << k;
    if (f.seen & bit) return fail_duplicate(r.ctx(), key);
    f.seen |= bit;
    f.pending = slots[k](f.out);
    return true;
  }
  static bool close(Frame& f, EventReader& r) {
    std::array<bool, N> seen{};
    for (std::size_t i = 0; i < N; ++i) seen[i] = (f.seen >> i) & 1;
    return C::settle(seen, *static_cast<T*>(f.out), r.ctx());
  }
  static constexpr FrameOps frame{&key, [](Frame& f) { return f.pending; }, &close};
};

template <class T>
  requires IsRecord<T>
struct Events<T> {
  static bool scalar(void* out, Value& v, EventReader& r) {
    return Codec<T>::read(v, *static_cast<T*>(out), r.ctx());
  }
  static bool open(void* out, bool object, EventReader& r) {
    if (!object || Codec<T>::any_flatten()) return r.open_tree(out, &read_tree<T>, object);
    r.push(Frame{out, &RecordFrame<T>::frame, 0, {}});
    return true;
  }
};

// A tagged union whose tag comes first as a name: the variant is chosen there
// and its fields follow as a record's. Any other layout is gathered.
template <class V>
  requires IsUnion<V>
struct Events<V> {
  using U = Union<V>;
  static constexpr std::size_t N = std::variant_size_v<V>;

  template <std::size_t I>
  static void choose(Frame& f) {
    using A = std::variant_alternative_t<I, V>;
    f.out = &static_cast<V*>(f.out)->template emplace<I>();
    f.ops = &RecordFrame<A, V>::frame;
  }
  static constexpr auto choices = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<void (*)(Frame&), N>{&choose<I>...};
  }(std::make_index_sequence<N>{});

  // The tag's value: the frame itself is its slot.
  static bool tag_scalar(void* out, Value& v, EventReader& r) {
    Frame& f = *static_cast<Frame*>(out);
    if (const auto* s = v.if_string()) {
      for (std::size_t i = 0; i < N; ++i) {
        if (U::tags[i] == *s) {
          choices[i](f);
          return true;
        }
      }
      return fail_variant(r.ctx(), *s, U::tags);
    }
    return r.top_to_tree(f.out, &read_tree<V>, std::string(U::tag_key)) && r.tree_scalar(v);
  }
  static bool tag_open(void* out, bool object, EventReader& r) {
    Frame& f = *static_cast<Frame*>(out);
    return r.top_to_tree(f.out, &read_tree<V>, std::string(U::tag_key)) && r.tree_open(object);
  }
  static constexpr SlotOps tag_slot{&tag_scalar, &tag_open};

  static bool first_key(Frame& f, std::string& key, EventReader& r) {
    if (key != U::tag_key) return r.top_to_tree(f.out, &read_tree<V>, std::move(key));
    f.pending = Slot{&f, &tag_slot};
    return true;
  }
  static bool empty_close(Frame&, EventReader& r) { return fail_missing(r.ctx(), U::tag_key); }
  static constexpr FrameOps frame{&first_key, [](Frame& f) { return f.pending; }, &empty_close};

  static bool scalar(void* out, Value& v, EventReader& r) {
    return Codec<V>::read(v, *static_cast<V*>(out), r.ctx());
  }
  static bool open(void* out, bool object, EventReader& r) {
    if (!object) return r.open_tree(out, &read_tree<V>, false);
    r.push(Frame{out, &frame, 0, {}});
    return true;
  }
};

}  // namespace detail

// read_text<T> from the parser's events: the same record or the same refusal.
template <class T>
tl::expected<T, Error> read_events(std::string_view text) {
  T out{};
  detail::EventReader r;
  if (auto done = r.run(text, detail::slot_of(out)); !done) return tl::unexpected(std::move(done.error()));
  return out;
}

}  // namespace tovan::json
