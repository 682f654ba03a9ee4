// The shapes of co_await expressions that scripts/check-coawait.sh tells
// apart, one case a line. "flagged": the check must report the line and
// nothing else in this file. "crashes": built by GCC 12 with
// AddressSanitizer, the case ends in a double free (or a use after one);
// every other case runs clean. Not part of any build: the check compiles
// it by itself. (A std::initializer_list in such a full-expression does not
// even compile under GCC 12.)
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

namespace {

using Case = asio::awaitable<void> (*)();
std::map<std::string, Case>& cases() {
  static std::map<std::string, Case> all;
  return all;
}
#define CASE(name)                                                  \
  asio::awaitable<void> name();                                     \
  [[maybe_unused]] const bool name##_added = (cases()[#name] = name, true); \
  asio::awaitable<void> name()

// Long enough to live on the heap, so a second destruction frees twice.
std::string long_text() { return std::string(64, 'x'); }
std::string wrap(const std::string& s) { return "[" + s + "]"; }

struct Answer {  // an aggregate with a destructor
  int status;
  std::string reason;
};
struct Holder {
  Answer answer;
};
struct Flat {  // an aggregate without one
  int a;
  int b;
};
struct Record {  // not an aggregate: it has a constructor
  Record(int s, std::string r) : status(s), reason(std::move(r)) {}
  int status;
  std::string reason;
};
std::string refusal_answer(const Answer& a) { return std::to_string(a.status) + " " + a.reason + long_text(); }
int use(const Answer& a, int n) { return a.status + n; }
bool check(const std::string& s) { return s.size() > 3; }
std::size_t own(std::unique_ptr<std::string> p) { return p->size(); }
std::size_t own_record(std::unique_ptr<Record> p) { return p->reason.size(); }
std::runtime_error make_error(const std::string& s) { return std::runtime_error(s); }

asio::awaitable<std::size_t> send_all(int& client, const std::string& bytes) {
  client += static_cast<int>(bytes.size());
  co_return bytes.size();
}
asio::awaitable<std::string> text() { co_return long_text(); }
asio::awaitable<int> count() { co_return 1; }
asio::awaitable<std::size_t> by_answer(const Answer& a) { co_return a.reason.size(); }
asio::awaitable<std::size_t> by_answer_value(Answer a) { co_return a.reason.size(); }
asio::awaitable<std::size_t> by_holder(const Holder& h) { co_return h.answer.reason.size(); }
asio::awaitable<std::size_t> by_array(const std::array<std::string, 2>& a) { co_return a[1].size(); }
asio::awaitable<std::size_t> with_default(Answer a = {431, long_text()}) { co_return a.reason.size(); }
asio::awaitable<std::size_t> by_text(const std::string& s) { co_return s.size(); }
asio::awaitable<std::size_t> by_text_value(std::string s) { co_return s.size(); }
asio::awaitable<std::size_t> by_record(const Record& r) { co_return r.reason.size(); }
asio::awaitable<std::size_t> by_tuple(const std::tuple<int, std::string>& t) { co_return std::get<1>(t).size(); }
asio::awaitable<std::size_t> by_shared(std::shared_ptr<std::string> p) { co_return p->size(); }
asio::awaitable<std::size_t> by_view(std::string_view v, int n) { co_return v.size() + n; }
asio::awaitable<int> by_flat(const Flat& f) { co_return f.a + f.b; }
asio::awaitable<bool> by_flag(bool b) { co_return b; }
asio::awaitable<std::size_t> run_function(std::function<std::size_t()> f) { co_return f(); }
asio::awaitable<std::size_t> by_optional(std::optional<std::string> s) { co_return s ? s->size() : 0; }
template <class F>
asio::awaitable<std::size_t> call(F f) {
  co_return f();
}
struct Outbox {  // an aggregate whose member function makes the awaitable
  std::string bytes;
  asio::awaitable<std::size_t> send() const { co_return bytes.size(); }
};
asio::awaitable<Answer> answer_made() { co_return Answer{431, co_await text()}; }  // expect: flagged
asio::awaitable<Answer> answer_plain() { co_return Answer{431, long_text()}; }  // expect: clean
asio::awaitable<std::string> wrapped() { co_return wrap(co_await text()); }  // expect: clean
template <class T>
asio::awaitable<void> send_made() { co_await by_answer(T{431, long_text()}); }  // expect: flagged
template <class T>
asio::awaitable<void> never_made(T t) { co_await by_answer({431, t}); }  // expect: flagged
template <class T>
asio::awaitable<void> awaited_in_template(T t) { auto n = co_await by_text(t); (void)n; }  // expect: clean

// Aggregates with a destructor in a full-expression that awaits.
CASE(relay_line) { int client = 0; co_await send_all(client, refusal_answer({431, "request head too large"})); }  // expect: flagged, crashes
CASE(braced_argument) { co_await by_answer({431, long_text()}); }  // expect: flagged, crashes
CASE(braced_by_value) { co_await by_answer_value({431, long_text()}); }  // expect: flagged, crashes
CASE(typed_braces) { co_await by_answer(Answer{431, long_text()}); }  // expect: flagged, crashes
CASE(designated) { co_await by_answer({.status = 431, .reason = long_text()}); }  // expect: flagged, crashes
CASE(empty_braces) { co_await by_answer({}); }  // expect: flagged, crashes
CASE(parentheses) { co_await by_answer(Answer(431, long_text())); }  // expect: flagged, crashes
CASE(nested) { co_await by_holder({{431, long_text()}}); }  // expect: flagged, crashes
CASE(std_array) { co_await by_array({long_text(), long_text()}); }  // expect: flagged, crashes
CASE(member_of_aggregate) { co_await Outbox{long_text()}.send(); }  // expect: flagged, crashes
CASE(beside_the_await) { int n = use({431, long_text()}, co_await count()); (void)n; }  // expect: flagged, crashes
CASE(default_argument) { co_await with_default(); }  // expect: flagged, crashes
CASE(named_braces_around) { Answer a{431, co_await text()}; (void)a; }  // expect: flagged, crashes
CASE(named_parentheses_around) { Answer a(431, co_await text()); (void)a; }  // expect: flagged, crashes
CASE(co_returned) { Answer a = co_await answer_made(); (void)a; }  // expect: crashes
CASE(from_template) { co_await send_made<Answer>(); }  // expect: crashes

// Lambdas whose captures have a destructor.
CASE(copy_capture) { std::string t = long_text(); co_await call([t] { return t.size(); }); }  // expect: flagged, crashes
CASE(init_capture) { co_await call([t = long_text()] { return t.size(); }); }  // expect: flagged, crashes
CASE(shared_capture) { auto p = std::make_shared<std::string>(long_text()); co_await call([p] { return p->size(); }); }  // expect: flagged, crashes
CASE(into_function) { std::string t = long_text(); co_await run_function([t] { return t.size(); }); }  // expect: flagged, crashes
CASE(lambda_beside) { std::string t = long_text(); std::size_t n = [t] { return t.size(); }() + co_await count(); (void)n; }  // expect: flagged, crashes
CASE(awaited_capture) { auto f = [t = co_await text()] { return t.size(); }; (void)f; }  // expect: flagged, crashes

// The class-type result of ?:.
CASE(choice) { bool b = true; co_await by_text(b ? long_text() : wrap("x")); }  // expect: flagged, crashes
CASE(choice_of_awaitables) { bool b = true; std::string t = long_text(); co_await (b ? by_text(t) : by_text_value(t)); }  // expect: flagged, crashes
CASE(named_choice_around) { bool b = true; std::string s = b ? co_await text() : long_text(); (void)s; }  // expect: flagged, crashes

// A new-expression's object that no constructor call makes.
CASE(new_aggregate_around) { std::unique_ptr<Answer> p(new Answer{431, co_await text()}); }  // expect: flagged, crashes
CASE(new_from_call_beside) { std::size_t n = own(std::unique_ptr<std::string>(new std::string(long_text()))) + co_await count(); (void)n; }  // expect: flagged, crashes

// A thrown object.
CASE(thrown_around) { try { throw std::runtime_error(co_await text()); } catch (const std::exception&) {} }  // expect: flagged, crashes
CASE(thrown_from_call_around) { try { throw make_error(co_await text()); } catch (const std::exception&) {} }  // expect: flagged, crashes

// Temporaries that functions and constructors make: GCC 12 gets these right.
CASE(call_result) { co_await by_text(long_text()); }  // expect: clean
CASE(call_result_by_value) { co_await by_text_value(long_text()); }  // expect: clean
CASE(cast) { co_await by_text(std::string(64, 'y')); }  // expect: clean
CASE(literal) { co_await by_text("a literal long enough to be copied to the heap, not kept inline"); }  // expect: clean
CASE(nested_calls) { co_await by_text(wrap(long_text())); }  // expect: clean
CASE(constructor_braces) { co_await by_record({431, long_text()}); }  // expect: clean
CASE(constructor_parentheses) { co_await by_record(Record(431, long_text())); }  // expect: clean
CASE(tuple) { co_await by_tuple(std::make_tuple(1, long_text())); }  // expect: clean
CASE(shared_made) { co_await by_shared(std::make_shared<std::string>(long_text())); }  // expect: clean
CASE(trivial_arguments) { std::string t = long_text(); co_await by_view(t, 3); }  // expect: clean
CASE(value_initialised) { co_await by_answer(Answer()); }  // expect: clean
CASE(trivial_aggregate) { co_await by_flat({1, 2}); }  // expect: clean
CASE(no_capture) { co_await call([] { return std::size_t{2}; }); }  // expect: clean
CASE(reference_capture) { std::string t = long_text(); co_await call([&t] { return t.size(); }); }  // expect: clean
CASE(co_returned_plain) { Answer a = co_await answer_plain(); (void)a; }  // expect: clean
CASE(co_returned_call) { std::string s = co_await wrapped(); (void)s; }  // expect: clean
CASE(choice_of_names) { bool b = true; std::string t = long_text(), u = wrap(t); co_await by_text(b ? t : u); }  // expect: clean
CASE(choice_of_numbers) { bool b = true; co_await by_view("", b ? static_cast<int>(long_text().size()) : 0); }  // expect: clean
CASE(logical_and) { bool b = true; co_await by_flag(b && check(long_text())); }  // expect: clean
CASE(new_constructed_beside) { std::size_t n = own_record(std::unique_ptr<Record>(new Record(431, long_text()))) + co_await count(); (void)n; }  // expect: clean
CASE(make_unique_around) { auto p = std::make_unique<Answer>(431, co_await text()); (void)p; }  // expect: clean
CASE(thrown_after) { std::string t = co_await text(); try { throw std::runtime_error(t); } catch (const std::exception&) {} }  // expect: clean
CASE(scalar_around) { int n = co_await count() + 1; (void)n; }  // expect: clean
CASE(template_clean) { co_await awaited_in_template(long_text()); }  // expect: clean
CASE(converted) { co_await by_optional(std::nullopt); }  // expect: clean
CASE(awaited_then_captured) { std::string t = co_await text(); co_await call([&t] { return t.size(); }); }  // expect: clean
CASE(coroutine_lambda) { auto f = [&]() -> asio::awaitable<int> { co_return co_await count(); }; co_await f(); }  // expect: clean

// The mends: the aggregate or lambda named before the co_await.
CASE(relay_line_named) { int client = 0; std::string bytes = refusal_answer({431, "request head too large"}); co_await send_all(client, bytes); }  // expect: clean
CASE(named_first) { Answer a{431, long_text()}; co_await by_answer(a); }  // expect: clean
CASE(named_lambda) { std::string t = long_text(); auto f = [t] { return t.size(); }; co_await call(std::move(f)); }  // expect: clean
CASE(named_lambda_into_function) { std::string t = long_text(); auto f = [t] { return t.size(); }; co_await run_function(std::move(f)); }  // expect: clean
CASE(awaited_first) { std::string t = co_await text(); Answer a{431, std::move(t)}; (void)a; }  // expect: clean

// Flagged without proof: a named aggregate's destructor is not known to
// the check, so one built around a co_await is reported even when trivial.
CASE(trivial_named_around) { Flat f{1, co_await count()}; (void)f; }  // expect: flagged

}  // namespace

// shapes: lists the cases; shapes NAME: runs one.
int main(int argc, char** argv) {
  if (argc < 2) {
    for (const auto& [name, fn] : cases()) std::printf("%s\n", name.c_str());
    return 0;
  }
  auto it = cases().find(argv[1]);
  if (it == cases().end()) {
    std::fprintf(stderr, "no case %s\n", argv[1]);
    return 2;
  }
  asio::io_context io;
  asio::co_spawn(io, it->second(), asio::detached);
  io.run();
  return 0;
}
