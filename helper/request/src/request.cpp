#include "tovan/helper/request.hpp"

#include <cstddef>
#include <iterator>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovan::helper {
namespace {

using nl = nlohmann::json;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// A start request carries the node file and the configuration, megabytes of
// text: the parser's events fill the request's few texts directly, with no
// tree in between. It accepts what the strict reader and the request record
// accept: one object, no repeated key at any level, at most kMaxRequestDepth
// levels, "op" a known name, the op's texts present as strings, other members
// of any kind.
class RequestReader {
 public:
  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(nl::number_integer_t) { return scalar(); }
  bool number_unsigned(nl::number_unsigned_t) { return scalar(); }
  bool number_float(nl::number_float_t, const nl::string_t&) { return scalar(); }
  bool binary(nl::binary_t&) { return false; }
  bool string(nl::string_t& s) {
    if (top_level_member()) {
      switch (member_) {
        case Member::Op: op_ = std::move(s); break;
        case Member::Config: config_ = std::move(s); break;
        case Member::Provider: provider_ = std::move(s); break;
        case Member::Other: break;
      }
    }
    return true;
  }
  bool start_object(std::size_t) {
    if (top_level_member()) wrong_kind();
    if (!open()) return false;
    keys_.emplace_back();
    return true;
  }
  bool key(nl::string_t& k) {
    if (!keys_.back().insert(k).second) return false;  // a repeated key
    if (top_level_member()) {
      member_ = k == "op"         ? Member::Op
                : k == "config"   ? Member::Config
                : k == "provider" ? Member::Provider
                                  : Member::Other;
    }
    return true;
  }
  bool end_object() {
    keys_.pop_back();
    --open_;
    return true;
  }
  bool start_array(std::size_t) {
    if (open_ == 0) return false;  // the request is an object
    if (top_level_member()) wrong_kind();
    return open();
  }
  bool end_array() {
    --open_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::optional<Request> finish() && {
    if (bad_op_ || !op_) return std::nullopt;
    return by_op(std::make_index_sequence<std::variant_size_v<Request>>{});
  }

 private:
  // The operation "op" names, in the record's one table of names, built by
  // its own overload of `build`: an operation without one does not compile.
  template <std::size_t... I>
  std::optional<Request> by_op(std::index_sequence<I...>) {
    constexpr const auto& names = json::Union<Request>::tags;
    static_assert(names.size() == sizeof...(I), "one name for each operation");
    std::optional<Request> out;
    (void)((*op_ == names[I] && (out = build(std::type_identity<std::variant_alternative_t<I, Request>>{}), true)) ||
           ...);
    return out;
  }

  std::optional<Request> build(std::type_identity<request::Ping>) { return request::Ping{}; }
  std::optional<Request> build(std::type_identity<request::Start>) {
    if (bad_config_ || bad_provider_ || !config_ || !provider_) return std::nullopt;
    return request::Start{std::move(*config_), std::move(*provider_)};
  }
  std::optional<Request> build(std::type_identity<request::WriteProvider>) {
    if (bad_provider_ || !provider_) return std::nullopt;
    return request::WriteProvider{std::move(*provider_)};
  }
  std::optional<Request> build(std::type_identity<request::Stop>) { return request::Stop{}; }
  std::optional<Request> build(std::type_identity<request::Status>) { return request::Status{}; }

  enum class Member { Op, Config, Provider, Other };

  // A value directly inside the request object, as opposed to deeper down.
  bool top_level_member() const { return open_ == 1; }
  bool scalar() {
    if (open_ == 0) return false;  // the request is an object
    if (top_level_member()) wrong_kind();
    return true;
  }
  // The member just read is not a string; a repeat is refused anyway, so the
  // flag stays set.
  void wrong_kind() {
    switch (member_) {
      case Member::Op: bad_op_ = true; break;
      case Member::Config: bad_config_ = true; break;
      case Member::Provider: bad_provider_ = true; break;
      case Member::Other: break;
    }
  }
  bool open() { return ++open_ <= kMaxRequestDepth; }

  std::size_t open_ = 0;  // objects and arrays open
  std::vector<std::unordered_set<std::string>> keys_;  // the keys of each open object
  Member member_ = Member::Other;
  std::optional<std::string> op_, config_, provider_;
  bool bad_op_ = false, bad_config_ = false, bad_provider_ = false;
};

// Where the parser reads the line. An iterator of this file's own makes the
// parser's code for it this file's alone, built as this library is built
// (see its CMakeLists.txt); for plain `const char*`, the linker may take
// another file's copy of the same code instead.
struct LineIterator {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at = nullptr;
  reference operator*() const { return *at; }
  LineIterator& operator++() {
    ++at;
    return *this;
  }
  LineIterator operator++(int) { return {at++}; }
  bool operator==(const LineIterator&) const = default;
};

}  // namespace

std::optional<Request> parse_request(std::string_view line) {
  // The parser would skip a byte-order mark and stop at a zero byte; a
  // request line has neither.
  if (line.starts_with(kBom) || line.find('\0') != std::string_view::npos) return std::nullopt;
  RequestReader reader;
  if (!nl::sax_parse(LineIterator{line.data()}, LineIterator{line.data() + line.size()}, &reader)) return std::nullopt;
  return std::move(reader).finish();
}

}  // namespace tovan::helper
