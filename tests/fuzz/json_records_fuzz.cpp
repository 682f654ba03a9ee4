// Every record reader on hostile text: each must answer with a record or an
// error, never crash; a record that reads must write and read back equal; and
// the reader from the parser's events must give what the text reader gives.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovan/core/announcement_item.hpp"
#include "tovan/core/contacts.hpp"
#include "tovan/core/controller_replies.hpp"
#include "tovan/core/custom_rule_json.hpp"
#include "tovan/core/helper_pipe.hpp"
#include "tovan/core/json.hpp"
#include "tovan/core/json_events.hpp"
#include "tovan/core/node_json.hpp"
#include "tovan/core/showcase_item.hpp"

namespace {

using namespace tovan;

template <class T>
void round_trip(const T& x) {
  auto again = json::read_text<T>(json::to_compact(x));
  if (!again || !(*again == x)) std::abort();
  auto pretty = json::read_text<T>(json::to_pretty(x));
  if (!pretty || !(*pretty == x)) std::abort();
}

template <class T>
void check(std::string_view text, const json::Value* strict, const json::Value* lenient) {
  // The text path once more for small inputs; large ones are parsed only once.
  if (text.size() < 65536) {
    auto x = json::read_text<T>(text);
    if (json::read_events<T>(text) != x) std::abort();
    if (x) round_trip(*x);
  }
  if (strict) {
    if (auto x = json::read<T>(*strict)) round_trip(*x);
  }
  if (lenient) {
    if (auto x = json::read<T>(*lenient)) round_trip(*x);
  }
}

template <class... T>
void check_all(std::string_view text) {
  const auto strict = json::parse_strict(text);
  const auto lenient = json::parse_lenient(text);
  (check<T>(text, strict ? &*strict : nullptr, lenient ? &*lenient : nullptr), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_all<Node, Proto, Transport, Security, CustomRule, Action, Request, Response, announcements::Item,
            announcements::Level, showcase::Item, showcase::Action, Contacts, G, Delay, Snapshot>(text);
  return 0;
}
