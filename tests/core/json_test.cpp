/*
 * Exercises the JSON layer from both ends. Small types are declared first and described to the
 * library by specialising Enum, Record and Union; the tests then parse text into Value trees,
 * write records as compact and pretty text, and read them back. Reading goes straight from text
 * with read_text or from a Value with read, and some tests compare the two because they treat
 * repeated keys and surplus elements differently. The writer is also driven event by event through
 * TextWriter.
 */
#include "tovan/core/json.hpp"

#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// The order matters: the names table further down matches these by position, so warn stands for
// the second enumerator.
enum class Level { Info, Warn, Important };

struct Plain {
  bool operator==(const Plain&) const = default;
};
struct Pair {
  std::string a;
  std::optional<std::string> b;
  bool operator==(const Pair&) const = default;
};
using Shape = std::variant<Plain, Pair>;      // integer tags allowed

// Covers text, flag, integer, float, list, optional, enumeration and map in one record. The braces
// of sample below follow this order; the written order comes from the record description.
struct Sample {
  std::string name;
  bool flag = false;
  std::uint16_t port = 0;
  double ratio = 0;
  std::vector<std::string> tags;
  std::optional<std::int64_t> when;
  Level level = Level::Info;
  std::map<std::string, int> counts;
  bool operator==(const Sample&) const = default;
};

struct Defaults {
  std::string id;
  std::optional<std::string> note;
  bool on = true;
  bool operator==(const Defaults&) const = default;
};

struct Legacy {
  std::string id;
  bool old_flag = false;  // read from earlier files, never written
  bool operator==(const Legacy&) const = default;
};

// Wraps one integer under the key v, so that each width can be read as a record field through the
// same template.
template <class T>
struct Int {
  T v{};
};

struct Holder {
  Shape shape;
  bool operator==(const Holder&) const = default;
};

}  // namespace

namespace tovan::json {
// These specialisations have to stand in the library's namespace and before the first read or
// write of the type they describe.
template <>
struct Enum<Level> {
  static constexpr std::string_view name = "Level";
  static constexpr std::array<std::string_view, 3> names{"info", "warn", "important"};
};
template <>
struct Record<Plain> {
  static constexpr std::string_view name = "Plain";
  static constexpr auto fields = std::tuple{};
};
// Field order here is the order written and the order of the array form. Neither field has a
// default, so the array form needs both elements even though b may be null.
template <>
struct Record<Pair> {
  static constexpr std::string_view name = "Pair";
  static constexpr auto fields = std::tuple{field("a", &Pair::a), field("b", &Pair::b)};
};
// Tags follow the order of the variant's alternatives, so pair, or the index 1 that numbered
// allows, selects Pair. The tag is written first, under t, with the chosen record's fields beside
// it.
template <>
struct Union<Shape> {
  static constexpr std::string_view name = "Shape";
  static constexpr std::string_view tag_key = "t";
  static constexpr std::array<std::string_view, 2> tags{"plain", "pair"};
  static constexpr bool numbered = true;
};
template <>
struct Record<Holder> {
  static constexpr std::string_view name = "Holder";
  static constexpr auto fields = std::tuple{field("shape", &Holder::shape)};
};
template <>
struct Record<Sample> {
  static constexpr std::string_view name = "Sample";
  static constexpr auto fields = std::tuple{
      field("name", &Sample::name),   field("flag", &Sample::flag),   field("port", &Sample::port),
      field("ratio", &Sample::ratio), field("tags", &Sample::tags),   field("when", &Sample::when),
      field("level", &Sample::level), field("counts", &Sample::counts)};
};
// id has no default and stays required; a missing note reads as empty and a missing on as true.
// The default stands in for absence only, so null for on is still refused.
template <>
struct Record<Defaults> {
  static constexpr std::string_view name = "Defaults";
  static constexpr auto fields = std::tuple{field("id", &Defaults::id), field("note", &Defaults::note).or_default(),
                                            field("on", &Defaults::on).or_default(true)};
};
template <>
struct Record<Legacy> {
  static constexpr std::string_view name = "Legacy";
  static constexpr auto fields =
      std::tuple{field("id", &Legacy::id), field("old_flag", &Legacy::old_flag).or_default().read_only()};
};
template <class T>
struct Record<Int<T>> {
  static constexpr std::string_view name = "Int";
  static constexpr auto fields = std::tuple{field("v", &Int<T>::v)};
};
}  // namespace tovan::json

namespace {

using namespace tovan::json;
using K = ErrorKind;

// Reads text that is expected to fail. If it reads after all, the failure is recorded and an empty
// Error returned, so that error() is not called on a result holding a value and the test can go
// on.
template <class T>
Error error_of(std::string_view text) {
  auto r = read_text<T>(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? Error{} : r.error();
}

const Sample sample{"a\"b", true, 443, 0.25, {"x", "y"}, std::int64_t{-5}, Level::Warn, {{"k", 1}, {"m", -2}}};

TEST(JsonParse, TextRulesAroundTheValue) {
  EXPECT_TRUE(parse_strict(" {\"a\":1} \t\r\n"));
  using namespace std::string_view_literals;
  // The sv literals keep a zero byte and what follows it; through a plain char pointer, braces
  // followed by a zero and x would end after the braces and parse. The refused texts also include
  // a byte order mark, a byte that is not UTF-8, a raw control character and 1e400, which is
  // beyond a double.
  struct Case {
    std::string_view text;
  } bad[] = {{"\xEF\xBB\xBF{}"}, {"{} x"}, {"{}{}"}, {"[1,]"}, {"{\"a\":1,}"}, {""}, {"   "},
             {"\"\xFF\""},       {"\"a\x01\""}, {"{'a':1}"}, {"1e400"}, {"[1 2]"},
             {"{}\0x"sv}, {"{} \0"sv}, {"\0{}"sv}};
  for (const auto& c : bad) {
    // The parsed-value path reads with the same JSON reader.
    for (auto parse : {parse_strict, parse_lenient}) {
      auto v = parse(c.text);
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().kind, K::Syntax) << c.text;
    }
  }
}

TEST(JsonParse, DepthIsBoundedWithoutRecursion) {
  std::string ok(max_depth, '['), deep(max_depth + 1, '[');
  ok += std::string(max_depth, ']');
  deep += std::string(max_depth + 1, ']');
  EXPECT_TRUE(parse_strict(ok));
  EXPECT_FALSE(parse_strict(deep));
  // Over eight million open brackets would likely exhaust the stack of a reader that calls itself
  // for each level; here they end in an ordinary syntax error.
  std::string huge(8 << 20, '[');
  auto v = parse_strict(huge);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, K::Syntax);
  EXPECT_FALSE(parse_lenient(huge));
}

TEST(JsonParse, ACallerMayBoundTheDepthLower) {
  const auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse_strict_within(nested(127), 127));
  EXPECT_FALSE(parse_strict_within(nested(128), 127));
  EXPECT_TRUE(parse_strict_within(nested(1), 1));
  // Objects count towards the depth like arrays: this text is two levels deep.
  EXPECT_FALSE(parse_strict_within("{\"a\":[]}", 1));
  // Never above the reader's own bound.
  EXPECT_FALSE(parse_strict_within(nested(max_depth + 1), max_depth + 10));
}

TEST(JsonParse, StrictKeepsOrderAndRepeatsLenientSortsAndKeepsLast) {
  // b occurs twice. Strict keeps four members in text order, so index 2 is the second b; lenient,
  // like a tree parsed by nlohmann::json, holds three sorted members with b as 3, and sorts the
  // inner object too.
  const char* text = R"({"b":1,"a":2,"b":3,"c":{"z":0,"y":1}})";
  auto s = parse_strict(text);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->if_object()->size(), 4u);
  EXPECT_EQ((*s->if_object())[0].key, "b");
  EXPECT_EQ((*s->if_object())[2].value, Value(3));

  auto l = parse_lenient(text);
  ASSERT_TRUE(l);
  const Value expected(Value::Object{{"a", Value(2)}, {"b", Value(3)},
                                     {"c", Value(Value::Object{{"y", Value(1)}, {"z", Value(0)}})}});
  EXPECT_EQ(*l, expected);
  auto p = from_parsed(nlohmann::json::parse(text));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, expected);
}

TEST(JsonParse, NumbersKeepTheirKind) {
  // 18446744073709551616 is one more than an unsigned 64-bit integer holds, and is marked as a big
  // integer so that it can be told from a float like 1e3. Minus zero without a point equals the
  // integer 0.
  auto v = parse_strict("[1,-1,1.0,1e3,18446744073709551616,-0]");
  ASSERT_TRUE(v);
  const auto& a = *v->if_array();
  EXPECT_EQ(a[0].kind(), Value::Kind::Uint);
  EXPECT_EQ(a[1].kind(), Value::Kind::Int);
  EXPECT_EQ(a[2].kind(), Value::Kind::Float);
  EXPECT_FALSE(a[3].is_big_integer());
  EXPECT_TRUE(a[4].is_big_integer());
  EXPECT_EQ(a[5], Value(0));
}

TEST(JsonRecord, RoundTripsThroughEveryPath) {
  const std::string compact = to_compact(sample);
  EXPECT_EQ(compact,
            R"({"name":"a\"b","flag":true,"port":443,"ratio":0.25,"tags":["x","y"],"when":-5,"level":"warn","counts":{"k":1,"m":-2}})");
  EXPECT_EQ(read_text<Sample>(compact), sample);
  EXPECT_EQ(read_text<Sample>(to_pretty(sample)), sample);
  EXPECT_EQ(read<Sample>(*parse_lenient(compact)), sample);
  EXPECT_EQ(to_value(sample), *parse_strict(compact));
  EXPECT_EQ(read<Sample>(to_value(sample)), sample);
}

TEST(JsonRecord, PrettyLayoutByteForByte) {
  Sample s = sample;
  // Empty containers stay on one line, an empty optional is written as null instead of being left
  // out, and a whole ratio keeps its point as 3.0.
  s.tags.clear();
  s.counts.clear();
  s.when.reset();
  s.ratio = 3;
  EXPECT_EQ(to_pretty(s),
            "{\n"
            "  \"name\": \"a\\\"b\",\n"
            "  \"flag\": true,\n"
            "  \"port\": 443,\n"
            "  \"ratio\": 3.0,\n"
            "  \"tags\": [],\n"
            "  \"when\": null,\n"
            "  \"level\": \"warn\",\n"
            "  \"counts\": {}\n"
            "}");
  EXPECT_EQ(to_pretty(std::vector<std::vector<int>>{{1, 2}, {}}), "[\n  [\n    1,\n    2\n  ],\n  []\n]");
  EXPECT_EQ(to_compact(std::vector<std::vector<int>>{{1, 2}, {}}), "[[1,2],[]]");
}

TEST(JsonRecord, ReadOnlyFieldsAreReadButNeverWritten) {
  // The old flag is read as true and then lost on writing; compact text, pretty text and to_value
  // leave it out alike.
  const Legacy read = *read_text<Legacy>(R"({"id":"a","old_flag":true})");
  EXPECT_EQ(read, (Legacy{"a", true}));
  EXPECT_EQ(to_compact(read), R"({"id":"a"})");
  EXPECT_EQ(to_pretty(read), "{\n  \"id\": \"a\"\n}");
  EXPECT_EQ(to_value(read), *parse_strict(R"({"id":"a"})"));
}

// Enumeration name tables are checked when compiled.
enum class Three { A, B, C };
static_assert(tovan::json::detail::names_every_enumerator<Three>(std::array<std::string_view, 3>{"a", "b", "c"}));
// Refused in turn are too few names, too many, a repeat and an empty name. With a repeat, reading
// a could not tell the first enumerator from the third.
static_assert(!tovan::json::detail::names_every_enumerator<Three>(std::array<std::string_view, 2>{"a", "b"}));
static_assert(!tovan::json::detail::names_every_enumerator<Three>(std::array<std::string_view, 4>{"a", "b", "c", "d"}));
static_assert(!tovan::json::detail::names_every_enumerator<Three>(std::array<std::string_view, 3>{"a", "b", "a"}));
static_assert(!tovan::json::detail::names_every_enumerator<Three>(std::array<std::string_view, 3>{"a", "", "c"}));

TEST(JsonWrite, StringEscapes) {
  // The string with a zero byte is built with a length, since the literal would otherwise end at
  // the zero. A well-begun but cut-off sequence gives one replacement character, while in the
  // surrogate and overlong cases each byte gives its own: ED A0 80 becomes three.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/\x7f", "\"/\x7f\""},
      {"澜栈", "\"澜栈\""},
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},            // stray byte
      {"\xE6\xBE", "\"\xEF\xBF\xBD\""},                   // cut-off sequence: one replacement
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},       // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_compact(c.in), c.out) << c.in;
    EXPECT_TRUE(parse_strict(c.out)) << c.out;  // what we write always reads back
  }
  // The bad byte has to be replaced alike on the Value path and in text; otherwise to_value would
  // hold something other than what is written.
  Pair bad{"\xFF", std::nullopt};
  EXPECT_EQ(to_value(bad), *parse_strict(to_compact(bad)));
}

// Text is scanned a word at a time: every awkward byte is found at each place
// in a word and in the tail past the last whole word, as a string, as a key and
// in a text member.
TEST(JsonWrite, EscapesFoundAtEveryPlaceInLongerText) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"\n", R"(\n)"},
      {std::string(1, '\0'), R"(\u0000)"},
      {"\x1f", R"(\u001f)"},
      {"\x7f", "\x7f"},  // bytes next to the awkward ones are plain
      {" !#[]", " !#[]"},
      {"澜", "澜"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // 0 to 17 bytes in front move the case through each place of an eight-byte word at least
    // twice, and the bytes behind leave nothing, part of a word or a whole one after it. The
    // padding has to pass unchanged.
    for (std::size_t before = 0; before <= 17; ++before) {
      for (const std::size_t after : {0u, 1u, 7u, 8u, 9u}) {
        const std::string in = std::string(before, 'a') + c.in + std::string(after, 'b');
        const std::string text = '"' + std::string(before, 'a') + c.out + std::string(after, 'b') + '"';
        EXPECT_EQ(to_compact(in), text) << before << '/' << after << ' ' << in;
        std::string key, member;
        // One writer is compact and tries the text as a key; the other is pretty and tries it as
        // the value and then as the key of a text member.
        TextWriter k(key, false), m(member, true);
        k.begin_object();
        k.key(in);
        k.uinteger(1);
        k.end_object();
        m.begin_object();
        m.text_member("k", in);
        m.text_member(in, "v");
        m.end_object();
        EXPECT_EQ(key, '{' + text + ":1}") << before << '/' << after << ' ' << in;
        EXPECT_EQ(member, "{\n  \"k\": " + text + ",\n  " + text + ": \"v\"\n}") << before << '/' << after << ' ' << in;
      }
    }
  }
}

// Writes `v` through the writer's events; string members go in as text
// members or as a key then a string, in turn.
void write_events(TextWriter& w, const nlohmann::ordered_json& v, bool& as_member) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      w.begin_object();
      for (const auto& [k, e] : v.items()) {
        // The flag is passed by reference and flips at each member, whatever its type, so the
        // alternation runs on through nested objects instead of restarting.
        as_member = !as_member;
        if (e.is_string() && as_member) {
          w.text_member(k, e.get_ref<const std::string&>());
          continue;
        }
        w.key(k);
        write_events(w, e, as_member);
      }
      w.end_object();
      break;
    case nlohmann::json::value_t::array:
      w.begin_array();
      for (const auto& e : v) write_events(w, e, as_member);
      w.end_array();
      break;
    case nlohmann::json::value_t::string: w.string(v.get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::number_integer: w.integer(v.get<std::int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: w.uinteger(v.get<std::uint64_t>()); break;
    case nlohmann::json::value_t::boolean: w.boolean(v.get<bool>()); break;
    // Null lands here, but so would a float, so a document passed in must hold no floats.
    default: w.null();
  }
}

// A document many times the size of the writer's buffer, with every kind of
// value, short and long, plain and escaped, at every place: byte for byte what
// another printer makes of it, after what the string held before.
TEST(JsonWrite, LargeDocumentReadsAsAnotherPrinterWritesIt) {
  auto doc = nlohmann::ordered_json::array();
  for (int i = 0; i < 400; ++i) {
    // Lengths run from 0 to 199 and over again, so the values that follow fall at shifting places
    // in the buffer.
    const std::string text(static_cast<std::size_t>(i % 200), static_cast<char>('a' + i % 26));
    nlohmann::ordered_json o;
    o["name"] = text;
    // Now and then text that needs an escape, with long runs of plain text
    // between that fill the buffer.
    if (i % 50 == 0) o[text + "\"k"] = i % 100 == 0 ? "line\nfeed" : "澜栈";
    o["n"] = -i;
    o["u"] = static_cast<std::uint64_t>(i) * 1000003u;
    o["on"] = i % 2 == 0;
    o["none"] = nullptr;
    o["list"] = {text, i % 50 == 1 ? "\x01" : "", nlohmann::ordered_json::array(), nlohmann::ordered_json::object()};
    o["deep"] = {{"a", {{"b", {{"c", {text}}}}}}};
    doc.push_back(o);
  }
  for (const bool pretty : {false, true}) {
    // The leading text shows that the writer appends. Sizes are compared first, so a mismatch in
    // length stops the test before two huge strings are printed.
    std::string out = "before ";
    TextWriter w(out, pretty);
    bool as_member = false;
    write_events(w, doc, as_member);
    const std::string want = "before " + (pretty ? doc.dump(2) : doc.dump());
    ASSERT_EQ(out.size(), want.size()) << "pretty " << pretty;
    EXPECT_EQ(out, want) << "pretty " << pretty;
  }
}

// The caller may read and extend the string after each top-level value.
TEST(JsonWrite, TextIsWholeAfterEachTopLevelValue) {
  std::string out;
  TextWriter w(out, true);
  w.string("a");
  EXPECT_EQ(out, "\"a\"");
  // The caller adds the space itself: the writer puts neither comma nor gap between top-level
  // values, and must not lose or overwrite what was added between them.
  out += ' ';
  w.uinteger(7);
  EXPECT_EQ(out, "\"a\" 7");
  out += ' ';
  w.begin_array();
  w.boolean(true);
  w.end_array();
  EXPECT_EQ(out, "\"a\" 7 [\n  true\n]");
}

// A text member written in one piece reads exactly as its key and value
// written apart, at any place in an object, compact or pretty.
TEST(JsonWrite, TextMemberIsKeyThenString) {
  const std::string long_text(129, 'x');
  const std::pair<std::string, std::string> members[] = {
      {"name", "t-0123456789"}, {"", ""},          {"q\"k", "v"},       {"k", "say \"hi\""},
      {"k", "澜栈"},              {"k", long_text}, {long_text, "v"},     {"k", std::string("\x01", 1)},
      {"k", std::string(128, 'x')}, {std::string(48, 'k'), "v"}, {std::string(49, 'k'), "v"},
      {"twelve-bytes", "0123456789abcdef\""}, {"k", "01234567\x7f"}, {"k", "0123456789\xC3\xA9"},
  };
  for (const bool pretty : {false, true}) {
    // Both writers start at the same depth, so a difference comes from text_member. The key k
    // repeats within the object, which does no harm because the bytes are compared and not read
    // back.
    for (std::size_t depth : {0u, 1u, 31u, 32u, 40u}) {
      std::string apart, together;
      TextWriter a(apart, pretty, depth), b(together, pretty, depth);
      a.begin_object();
      b.begin_object();
      for (const auto& [k, v] : members) {
        a.key(k);
        a.string(v);
        b.text_member(k, v);
      }
      // A number after the text members shows that text_member leaves the writer ready for the
      // next key, comma included.
      a.key("n");
      a.uinteger(1);
      b.key("n");
      b.uinteger(1);
      a.end_object();
      b.end_object();
      EXPECT_EQ(together, apart) << "pretty " << pretty << " depth " << depth;
    }
  }
}

TEST(JsonWrite, FloatsShortestWholeKeepPointNonFiniteNull) {
  struct Row {
    double value;
    const char* text;
  };
  // Whole values keep their .0 below 1e16, where the exponent form takes over; small ones change
  // between 0.00001 and 0.000001. Reading back compares with ==, which takes -0.0 and 0.0 as
  // equal, so the sign is pinned by the text column.
  const Row rows[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {-0.0, "-0.0"},
      {123.456, "123.456"},
      {100000.0, "100000.0"},
      {1234567890123456.0, "1234567890123456.0"},  // 16 digits: still plain
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e300, "1e300"},
      {0.00001, "0.00001"},
      {0.000123, "0.000123"},
      {0.000001, "1e-6"},
      {1.25e-7, "1.25e-7"},
      {5e-324, "5e-324"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(to_compact(row.value), row.text);
    EXPECT_EQ(read_text<double>(row.text), row.value) << row.text;  // and reads back
  }
  EXPECT_EQ(to_compact(std::nan("")), "null");
  EXPECT_EQ(to_compact(std::numeric_limits<double>::infinity()), "null");
  Sample s = sample;
  // Infinity is written as null, and ratio is not optional, so a record holding it can be written
  // but not read back.
  s.ratio = std::numeric_limits<double>::infinity();
  EXPECT_EQ(error_of<Sample>(to_compact(s)).kind, K::InvalidType);
  EXPECT_EQ(read_text<double>("1"), 1.0);
  EXPECT_EQ(read_text<double>("18446744073709551616"), 18446744073709551616.0);
}

TEST(JsonRead, IntegerWidthsAtBothEdges) {
  struct Case {
    std::string text;
    bool ok;
    K kind;
  };
  // tag is passed for its type alone. kind counts when the read fails, so in rows that succeed its
  // V is a filler.
  auto check = [](auto tag, std::vector<Case> cases) {
    using T = decltype(tag);
    for (const auto& c : cases) {
      auto r = read_text<Int<T>>("{\"v\":" + c.text + "}");
      EXPECT_EQ(r.has_value(), c.ok) << detail::int_name<T>() << " " << c.text;
      if (!r) {
        EXPECT_EQ(r.error().kind, c.kind) << c.text;
      }
    }
  };
  const auto V = K::InvalidValue, T = K::InvalidType;
  check(std::uint8_t{}, {{"0", true, V}, {"255", true, V}, {"256", false, V}, {"-1", false, V}});
  check(std::int8_t{}, {{"-128", true, V}, {"127", true, V}, {"128", false, V}, {"-129", false, V}});
  check(std::uint16_t{}, {{"65535", true, V}, {"65536", false, V}, {"-1", false, V}, {"1.0", false, T}});
  check(std::int16_t{}, {{"-32768", true, V}, {"32767", true, V}, {"32768", false, V}, {"-32769", false, V}});
  check(std::uint32_t{}, {{"4294967295", true, V}, {"4294967296", false, V}, {"-1", false, V}});
  check(std::int32_t{}, {{"-2147483648", true, V}, {"2147483647", true, V}, {"2147483648", false, V},
                         {"-2147483649", false, V}});
  // Integers too large for 64 bits are still integers and give a wrong value, while 1e3 is a float
  // by its form and gives a wrong type although it is whole.
  check(std::uint64_t{}, {{"18446744073709551615", true, V}, {"18446744073709551616", false, V},
                          {"-1", false, V}, {"1e3", false, T}, {"\"1\"", false, T}, {"null", false, T}});
  check(std::int64_t{}, {{"-9223372036854775808", true, V}, {"9223372036854775807", true, V},
                         {"9223372036854775808", false, V}, {"-9223372036854775809", false, V},
                         {"100000000000000000000000", false, V}});
}

TEST(JsonRead, ObjectFormErrors) {
  // Errors met while reading come before missing fields: the first row lacks port and ratio, yet
  // the repeated name is reported. Keys match by exact case, so Name is skipped as unknown and
  // name is missing.
  struct Case {
    const char* text;
    K kind;
    const char* subject;
  } cases[] = {
      {R"({"name":"a","name":"b","flag":true})", K::DuplicateField, "name"},
      {R"({"flag":true})", K::MissingField, "name"},
      {R"({"Name":"a","flag":true,"port":1,"ratio":1,"tags":[],"level":"info","counts":{}})", K::MissingField,
       "name"},
      {R"({"name":null})", K::InvalidType, "null"},
      {R"({"name":"a","flag":1})", K::InvalidType, "integer `1`"},
      {R"({"name":"a","flag":true,"port":1,"ratio":null})", K::InvalidType, "null"},
      {R"({"name":"a","flag":true,"port":1,"ratio":1,"tags":null})", K::InvalidType, "null"},
      {R"({"name":"a","flag":true,"port":1,"ratio":1,"tags":[1]})", K::InvalidType, "integer `1`"},
      {R"("x")", K::InvalidType, "string \"x\""},
  };
  for (const auto& c : cases) {
    const Error e = error_of<Sample>(c.text);
    EXPECT_EQ(e.kind, c.kind) << c.text;
    EXPECT_EQ(e.subject, c.subject) << c.text;
  }
  EXPECT_EQ(error_of<Sample>("7").expected, "struct Sample");
}

TEST(JsonRead, UnknownKeysSkippedNullOnlyForOptionals) {
  // The skipped x holds a name of its own with a number in it; skipping has to pass over the whole
  // value, or that would clash with the real name. ratio takes the integer 2 as 2.0.
  auto r = read_text<Sample>(
      R"({"x":{"name":1,"deep":[[{}]]},"name":"n","flag":false,"port":1,"ratio":2,"tags":[],"when":null,)"
      R"("level":"info","y":[1,{"z":null}],"counts":{"a":1,"a":2}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->name, "n");
  EXPECT_EQ(r->ratio, 2.0);
  EXPECT_FALSE(r->when);
  EXPECT_EQ(r->counts.at("a"), 2);  // a map keeps the last of repeated keys
}

TEST(JsonRead, RepeatedKeyIsAnErrorInTextButNotThroughAParsedValue) {
  const char* text = R"({"id":"a","id":"b"})";
  EXPECT_EQ(error_of<Defaults>(text).kind, K::DuplicateField);
  // parse_lenient has already dropped the first id, so the record reader sees a single one and
  // finds nothing to refuse.
  auto r = read<Defaults>(*parse_lenient(text));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "b");
}

TEST(JsonRead, PositionalForms) {
  EXPECT_EQ(read_text<Pair>(R"(["x",null])"), (Pair{"x", std::nullopt}));
  Error shorter = error_of<Pair>(R"(["x"])");
  EXPECT_EQ(shorter.kind, K::InvalidLength);
  EXPECT_EQ(shorter.index, 1u);
  EXPECT_EQ(shorter.expected, "struct Pair with 2 elements");
  // The same surplus element is a syntax error when read from text and a wrong length when read
  // from a Value.
  EXPECT_EQ(error_of<Pair>(R"(["x",null,1])").kind, K::Syntax);
  EXPECT_EQ(read<Pair>(*parse_lenient(R"(["x",null,1])")).error().kind, K::InvalidLength);
  EXPECT_EQ(error_of<Int<std::uint8_t>>("[]").expected, "struct Int with 1 element");

  // Fields with defaults may be left off the end.
  EXPECT_EQ(read_text<Defaults>(R"(["i"])"), (Defaults{"i", std::nullopt, true}));
  EXPECT_EQ(read_text<Defaults>(R"(["i","n",false])"), (Defaults{"i", "n", false}));
  EXPECT_EQ(error_of<Defaults>("[]").index, 0u);
  EXPECT_EQ(read_text<Defaults>(R"({"id":"i"})"), (Defaults{"i", std::nullopt, true}));
  EXPECT_EQ(error_of<Defaults>(R"({"id":"i","on":null})").kind, K::InvalidType);
}

TEST(JsonRead, EnumForms) {
  // An enumerator is a plain name or an object with that one name holding null. No key or two keys
  // are a wrong value, and a number is a wrong type, unlike the tag of a numbered union. kind is
  // unused where ok is true.
  struct Case {
    const char* text;
    bool ok;
    K kind;
  } cases[] = {
      {R"("warn")", true, {}},
      {R"({"warn":null})", true, {}},
      {R"({"warn":1})", false, K::InvalidType},
      {R"({})", false, K::InvalidValue},
      {R"({"warn":null,"info":null})", false, K::InvalidValue},
      {R"({"Warn":null})", false, K::UnknownVariant},
      {R"("Warn")", false, K::UnknownVariant},
      {R"(1)", false, K::InvalidType},
      {R"(null)", false, K::InvalidType},
  };
  for (const auto& c : cases) {
    auto r = read_text<Level>(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r) EXPECT_EQ(*r, Level::Warn);
    else EXPECT_EQ(r.error().kind, c.kind) << c.text;
  }
  const Error e = error_of<Level>(R"("Warn")");
  EXPECT_EQ(e.subject, "Warn");
  EXPECT_EQ(e.expected, "one of `info`, `warn`, `important`");
  EXPECT_EQ(e.message(), "unknown variant `Warn`, expected one of `info`, `warn`, `important`");
}

TEST(JsonRead, UnionForms) {
  const Holder pair{Pair{"x", "y"}};
  EXPECT_EQ(to_compact(pair), R"({"shape":{"t":"pair","a":"x","b":"y"}})");
  EXPECT_EQ(to_compact(Holder{Plain{}}), R"({"shape":{"t":"plain"}})");
  // The tag may be a name or an index, at any place in the object or first in an array. An index
  // past the end is a wrong value, but a negative or fractional one is a wrong type. Array lengths
  // leave the tag out, so pair with x alone has one of 2. A surplus element gives a wrong length
  // here even from text, unlike in a plain record.
  struct Case {
    const char* shape;
    bool ok;
    K kind;
    const char* expected;
  } cases[] = {
      {R"({"a":"x","b":"y","t":"pair"})", true, {}, ""},
      {R"({"t":1,"a":"x","b":"y","zz":[1]})", true, {}, ""},
      {R"(["pair","x","y"])", true, {}, ""},
      {R"([1,"x","y"])", true, {}, ""},
      {R"({"a":"x"})", false, K::MissingField, ""},
      {R"([])", false, K::MissingField, ""},
      {R"({"t":"pair","t":"pair","a":"x"})", false, K::DuplicateField, ""},
      {R"({"t":"pair","a":"x","a":"x"})", false, K::DuplicateField, ""},
      {R"({"t":"pair"})", false, K::MissingField, ""},
      {R"({"t":"PAIR","a":"x"})", false, K::UnknownVariant, "`plain`, `pair`"},
      {R"({"t":2})", false, K::InvalidValue, "variant index 0 <= i < 2"},
      {R"({"t":-1})", false, K::InvalidType, "variant identifier"},
      {R"({"t":1.5})", false, K::InvalidType, "variant identifier"},
      {R"({"t":true})", false, K::InvalidType, "variant identifier"},
      {R"({"t":null})", false, K::InvalidType, "variant identifier"},
      {R"(["pair","x"])", false, K::InvalidLength, "struct variant Shape::Pair with 2 elements"},
      {R"(["pair","x","y",1])", false, K::InvalidLength, "2 elements in sequence"},
      {R"(["plain",1])", false, K::InvalidLength, "0 elements in sequence"},
      {R"("pair")", false, K::InvalidType, "internally tagged enum Shape"},
  };
  for (const auto& c : cases) {
    auto r = read_text<Holder>(std::string(R"({"shape":)") + c.shape + "}");
    EXPECT_EQ(r.has_value(), c.ok) << c.shape;
    if (r) {
      EXPECT_EQ(*r, pair) << c.shape;
    } else {
      EXPECT_EQ(r.error().kind, c.kind) << c.shape;
      // An empty expected is found in any string, so those rows check the kind alone.
      EXPECT_NE(r.error().expected.find(c.expected), std::string::npos) << c.shape << ": " << r.error().expected;
    }
  }
}

TEST(JsonError, MessagesNameWhatWentWrong) {
  // Numbers are named by the form they were written in: 65536 is an integer out of range for u16,
  // while 1.0 is a floating point although whole.
  EXPECT_EQ(error_of<Int<std::uint16_t>>(R"({"v":65536})").message(),
            "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(error_of<Int<std::uint16_t>>(R"({"v":1.0})").message(),
            "invalid type: floating point `1.0`, expected u16");
  EXPECT_EQ(error_of<Pair>("[]").message(), "invalid length 0, expected struct Pair with 2 elements");
  EXPECT_EQ(error_of<Pair>("{}").message(), "missing field `a`");
  EXPECT_EQ(error_of<Pair>(R"({"a":"","a":""})").message(), "duplicate field `a`");
}

}  // namespace
