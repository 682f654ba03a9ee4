// Text to Value through nlohmann/json's event parser, so that member order,
// repeated keys and integer-versus-float survive, and depth stays bounded.

#include <algorithm>

#include <nlohmann/json.hpp>

#include "tovan/core/json.hpp"
#include "tovan/core/json_events.hpp"

namespace tovan::json {
namespace {

using nl = nlohmann::json;

constexpr std::string_view bom = "\xEF\xBB\xBF";

Error syntax(std::string message) {
  // The limit counts bytes: a 201-byte message keeps its first 200 and gains three dots, 203 in
  // all.
  if (message.size() > 200) message = message.substr(0, 200) + "...";
  return Error{ErrorKind::Syntax, std::move(message), {}, 0};
}

Error too_deep(std::size_t limit) { return syntax("nesting deeper than " + std::to_string(limit) + " levels"); }

// The lexer turns integers beyond 64 bits into floats; remember that the
// text was a whole number so integer fields call it out of range.
Value float_value(nl::number_float_t d, const nl::string_t& literal) {
  // A 1 followed by 20 zeros has no point or exponent and is marked a big integer; 1e20 has an
  // exponent and stays a plain float.
  const bool whole = literal.find_first_of(".eE") == nl::string_t::npos;
  return whole ? Value::big_integer(d) : Value(d);
}

class Builder {
 public:
  // A caller can only tighten the depth: a limit above max_depth is lowered to it.
  explicit Builder(std::size_t depth_limit) : depth_limit_(std::min(depth_limit, max_depth)) {}
  bool null() { return put(Value()); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(nl::number_integer_t i) { return put(Value(i)); }
  bool number_unsigned(nl::number_unsigned_t u) { return put(Value(u)); }
  bool number_float(nl::number_float_t d, const nl::string_t& literal) { return put(float_value(d, literal)); }
  bool string(nl::string_t& s) { return put(Value(std::move(s))); }
  bool binary(nl::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Value(Value::Object{})); }
  bool key(nl::string_t& k) {
    // The null is a placeholder that slot() finds and the member's value then overwrites. A
    // repeated key simply adds another member.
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

  bool value(Value v) { return put(std::move(v)); }
  Value take() { return std::move(root_); }

  tl::expected<Value, Error> finish(bool ok) {
    // A handler may stop the parse without setting an error, as binary() does; the general message
    // covers that case.
    if (!ok || error_) return tl::unexpected(error_ ? std::move(*error_) : syntax("malformed JSON"));
    return std::move(root_);
  }

 private:
  // Finds the place for the next value. In [1,{"a":2}] the array goes to root_, 1 and the object
  // each become a new array element, and 2 fills the member that key() added for "a". Call it once
  // per value, since for an array each call adds an element.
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
    // Checked before slot(), so a refused container adds nothing to its parent. With a limit of 2,
    // "[[" is accepted and a third bracket fails; a limit of 0 still allows a lone scalar.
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
  // The containers still open, outermost first, as pointers into root_'s tree. They stay valid
  // because only the innermost open container grows: a parent's vector gets no new element until
  // its child is closed and popped. The Builder itself must not be moved while any are open, as
  // the first one points at root_.
  std::vector<Value*> open_;
  std::optional<Error> error_;
};

std::optional<Error> refused_bytes(std::string_view text) {
  // The parser would skip a byte-order mark; a stored format must not have one.
  if (text.starts_with(bom)) return syntax("byte-order mark before the value");
  // The parser takes a zero byte for the end of the input and would ignore
  // whatever follows it; JSON text never holds one.
  if (text.find('\0') != std::string_view::npos) return syntax("zero byte in the text");
  return std::nullopt;
}

tl::expected<Value, Error> build(std::string_view text, std::size_t depth_limit = max_depth) {
  if (auto refused = refused_bytes(text)) return tl::unexpected(std::move(*refused));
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
  // The sort has to be stable: equal keys stay in text order, so the last of each run is the one
  // written last. {"b":1,"a":2,"b":3} sorts to a:2, b:1, b:3 and keeps a:2, b:3.
  std::stable_sort(o->begin(), o->end(), [](const auto& x, const auto& y) { return x.key < y.key; });
  Value::Object kept;
  kept.reserve(o->size());
  for (std::size_t i = 0; i < o->size(); ++i) {
    if (i + 1 < o->size() && (*o)[i + 1].key == (*o)[i].key) continue;
    kept.push_back(std::move((*o)[i]));
  }
  // Recursing only after the repeats are dropped saves work on values nobody will see.
  for (auto& m : kept) to_parsed_form(m.value);
  *o = std::move(kept);
}

// `depth` is the number of containers around `j`, 0 at the top. The number's literal is gone by
// now, so a float is never marked as a big integer here.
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
  // Scalars have returned already, so only a container counts against the limit, as in
  // Builder::open.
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

// The parser's events handed to an event reader.
class EventSax {
 public:
  explicit EventSax(detail::EventReader& r) : r_(r) {}
  bool null() { return r_.on_scalar(Value()); }
  bool boolean(bool b) { return r_.on_scalar(Value(b)); }
  bool number_integer(nl::number_integer_t i) { return r_.on_scalar(Value(i)); }
  bool number_unsigned(nl::number_unsigned_t u) { return r_.on_scalar(Value(u)); }
  bool number_float(nl::number_float_t d, const nl::string_t& literal) { return r_.on_scalar(float_value(d, literal)); }
  bool string(nl::string_t& s) { return r_.on_scalar(Value(std::move(s))); }
  bool binary(nl::binary_t&) { return r_.on_syntax_error(syntax("malformed JSON")); }
  bool start_object(std::size_t) { return r_.on_open(true); }
  bool key(nl::string_t& k) { return r_.on_key(k); }
  bool end_object() { return r_.on_close(); }
  bool start_array(std::size_t) { return r_.on_open(false); }
  bool end_array() { return r_.on_close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return r_.on_syntax_error(syntax(e.what()));
  }

 private:
  detail::EventReader& r_;
};

}  // namespace

namespace detail {

// A value gathered for the codec, or skipped (no reader).
struct EventReader::Tree {
  Tree(void* o, TreeRead r) : out(o), read(r) {}
  void* out;
  TreeRead read;
  // Cannot hit its limit before on_open does: depth_ counts every container of the text, this
  // builder only those inside the gathered value.
  Builder builder{max_depth};
};

// Defaulted here, where Tree is complete, because destroying the owned Tree needs its full type.
EventReader::EventReader() = default;
EventReader::~EventReader() = default;

tl::expected<void, Error> EventReader::run(std::string_view text, Slot root) {
  if (auto refused = refused_bytes(text)) return tl::unexpected(std::move(*refused));
  // Makes fail_trailing report extra array elements as a syntax error instead of an invalid
  // length.
  ctx_.text = true;
  root_ = root;
  EventSax sax(*this);
  const bool ok = nl::sax_parse(text.data(), text.data() + text.size(), &sax);
  // A syntax error outranks a refused record, even when the refusal came first: a wrong type early
  // in a text that lacks its last bracket reports the bracket. Nothing resets failed_ or syntax_
  // at the start, so a reader that has failed cannot run again.
  if (syntax_) return tl::unexpected(std::move(*syntax_));
  if (!ok) return tl::unexpected(syntax("malformed JSON"));
  if (failed_) return tl::unexpected(std::move(ctx_.error));
  return {};
}

bool EventReader::on_syntax_error(Error e) {
  // Returning false stops the parser at once, unlike a codec's refusal, which goes through went().
  syntax_ = std::move(e);
  return false;
}

bool EventReader::went(bool ok) {
  // A refused record still reads to the end: a syntax error further on is
  // what the text reader reports, as it parses the whole text first.
  if (!ok) failed_ = true;
  return true;
}

Slot EventReader::next_slot() {
  if (frames_.empty()) return root_;
  Frame& f = frames_.back();
  return f.ops->next(f);
}

bool EventReader::open_tree(void* out, TreeRead read, bool object) {
  tree_ = std::make_unique<Tree>(out, read);
  return tree_open(object);
}

// Turns the innermost record into a gathered value midway. Its opening event has already passed,
// so the object is opened in the builder by hand and tree_depth_ starts at 1 to match the close
// still to come. The next value lands under `key`. The top frame is destroyed first, so a caller
// must not use its Frame reference afterwards.
bool EventReader::top_to_tree(void* out, TreeRead read, std::string key) {
  frames_.pop_back();
  tree_ = std::make_unique<Tree>(out, read);
  tree_->builder.start_object(0);
  tree_->builder.key(key);
  tree_depth_ = 1;
  return true;
}

// A skipped value (no reader) is only counted through, never built.
bool EventReader::tree_scalar(Value& v) { return !tree_->read || tree_->builder.value(std::move(v)); }

bool EventReader::tree_open(bool object) {
  // Counted for skipped values too, since on_close needs the count to find where they end.
  ++tree_depth_;
  if (!tree_->read) return true;
  return object ? tree_->builder.start_object(0) : tree_->builder.start_array(0);
}

bool EventReader::on_scalar(Value v) {
  if (failed_) return true;
  if (tree_) return tree_scalar(v);
  const Slot slot = next_slot();
  // Without ops nobody wants the value; a scalar is complete in itself, so it is dropped without a
  // Tree.
  if (!slot.ops) return true;
  return went(slot.ops->scalar(slot.out, v, *this));
}

bool EventReader::on_key(std::string& key) {
  if (failed_) return true;
  if (tree_) return !tree_->read || tree_->builder.key(key);
  Frame& f = frames_.back();
  return went(f.ops->key(f, key, *this));
}

bool EventReader::on_open(bool object) {
  // Comes before the failed_ and tree_ checks, so nesting that is too deep is an error even in a
  // refused record or a skipped value.
  if (depth_ >= max_depth) return on_syntax_error(too_deep(max_depth));
  ++depth_;
  if (failed_) return true;
  if (tree_) return tree_open(object);
  const Slot slot = next_slot();
  if (!slot.ops) return open_tree(nullptr, nullptr, object);
  return went(slot.ops->open(slot.out, object, *this));
}

bool EventReader::on_close() {
  --depth_;
  if (failed_) return true;
  if (tree_) {
    // Serves arrays as well, since both of Builder's end events just pop the open container.
    if (tree_->read) tree_->builder.end_object();
    // For [[1],2] the count goes 1, 2, back to 1 at the inner bracket and 0 at the outer one,
    // where the value is complete.
    if (--tree_depth_ > 0) return true;
    // Taken out of tree_ before reading, so that the next event goes to the frames again.
    std::unique_ptr<Tree> t = std::move(tree_);
    if (!t->read) return true;
    Value v = t->builder.take();
    return went(t->read(t->out, v, ctx_));
  }
  Frame& f = frames_.back();
  // The frame must outlive its close(), as `f` refers into frames_; it is popped whether or not
  // the close succeeded.
  const bool ok = f.ops->close(f, *this);
  frames_.pop_back();
  return went(ok);
}

}  // namespace detail

tl::expected<Value, Error> parse_strict(std::string_view text) { return build(text); }

tl::expected<Value, Error> parse_strict_within(std::string_view text, std::size_t depth_limit) {
  return build(text, depth_limit);
}

tl::expected<Value, Error> parse_lenient(std::string_view text) {
  // The syntax accepted is the same as in parse_strict; only the order and repeats of members
  // differ in the result.
  auto v = build(text);
  if (v) to_parsed_form(*v);
  return v;
}

tl::expected<Value, Error> from_parsed(const nlohmann::json& parsed) { return convert(parsed, 0); }

}  // namespace tovan::json
