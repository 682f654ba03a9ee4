/*
 * Checks the stored JSON form of the contact details, a record of three strings. Writing puts out
 * all three keys, and reading fills in empty strings for missing ones but refuses null and other
 * types. A small record with an optional Contacts member shows how the same type behaves inside
 * another one.
 */
#include "tovan/core/contacts.hpp"

#include <gtest/gtest.h>

#include "../support/refused.hpp"

#include "tovan/core/json.hpp"

namespace {

using namespace tovan;
using K = json::ErrorKind;
using tovan::testing::refused;

struct Holder {
  std::optional<Contacts> contacts;
};

}  // namespace

namespace tovan::json {
// A specialization has to stand in the namespace of its template and before its first use, so the
// unnamed namespace is closed and opened again around it.
template <>
struct Record<Holder> {
  static constexpr std::string_view name = "Holder";
  static constexpr auto fields = std::tuple{field("contacts", &Holder::contacts)};
};
}  // namespace tovan::json

namespace {

TEST(ContactsJson, WritesAllThreeKeysAlways) {
  EXPECT_EQ(json::to_compact(Contacts{}), R"({"email":"","whatsapp":"","whatsapp_text":""})");
  const Contacts c{"a@b.c", "+1 555", "你好\n第二行"};
  EXPECT_EQ(json::to_compact(c), "{\"email\":\"a@b.c\",\"whatsapp\":\"+1 555\",\"whatsapp_text\":\"你好\\n第二行\"}");
  EXPECT_EQ(json::to_pretty(c),
            "{\n  \"email\": \"a@b.c\",\n  \"whatsapp\": \"+1 555\",\n  \"whatsapp_text\": \"你好\\n第二行\"\n}");
  EXPECT_EQ(json::read_text<Contacts>(json::to_compact(c)), c);
  EXPECT_EQ(json::read_text<Contacts>(json::to_pretty(c)), c);
}

// Keys match by exact case, so "Email" is an unknown key and is ignored. Arrays fill the fields in
// order and may stop early, even at none.
TEST(ContactsJson, ReadsWithEmptyDefaults) {
  struct Case {
    const char* text;
    Contacts want;
  } cases[] = {
      {"{}", {}},
      {R"({"whatsapp":"1"})", {"", "1", ""}},
      {R"({"Email":"x","whatsapp_url":"u"})", {}},
      {"[]", {}},
      {R"(["x"])", {"x", "", ""}},
      {R"(["x","y","z"])", {"x", "y", "z"}},
  };
  for (const auto& c : cases) EXPECT_EQ(json::read_text<Contacts>(c.text), c.want) << c.text;
  // The lenient parser lets a repeated key through and the last value wins. read_text refuses the
  // same input as a DuplicateField, as the next test shows.
  EXPECT_EQ(json::read<Contacts>(*json::parse_lenient(R"({"email":"a","email":"b"})"))->email, "b");
}

// A fourth array element is a Syntax error, though a short array is fine: there is no field left
// to take it.
TEST(ContactsJson, RefusedInputs) {
  struct Case {
    const char* text;
    K kind;
  } cases[] = {
      {R"({"email":null})", K::InvalidType},    {R"({"whatsapp":1})", K::InvalidType},
      {R"({"whatsapp_text":{}})", K::InvalidType}, {R"({"email":"a","email":"a"})", K::DuplicateField},
      {R"(["a","b","c","d"])", K::Syntax},      {R"("x")", K::InvalidType},
  };
  for (const auto& c : cases) EXPECT_TRUE(refused(json::read_text<Contacts>(c.text), c.kind)) << c.text;
  EXPECT_EQ(json::read_text<Contacts>("1").error().expected, "struct Contacts");
}

// Null and a missing key both give no Contacts, but an empty object gives one with three empty
// strings, so the two stay distinct.
TEST(ContactsJson, OptionalRecordIsNullWhenAbsent) {
  EXPECT_EQ(json::to_pretty(Holder{}), "{\n  \"contacts\": null\n}");
  EXPECT_FALSE(json::read_text<Holder>(R"({"contacts":null})")->contacts);
  EXPECT_FALSE(json::read_text<Holder>(R"({})")->contacts);
  EXPECT_EQ(json::read_text<Holder>(R"({"contacts":{}})")->contacts, Contacts{});
  EXPECT_EQ(json::to_value(Holder{}), *json::parse_strict(R"({"contacts":null})"));
}

}  // namespace
