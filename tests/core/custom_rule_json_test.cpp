/*
 * Pins the JSON form of CustomRule: one flat object in which the matcher gives kind and value,
 * next to action and enabled. Rules are written compact and pretty, then read back both from text
 * and through a json::Value. Other accepted spellings are read into the same rule, and malformed
 * texts are checked through refused for an error kind and a detail. Action is also read alone.
 */
#include "tovan/core/custom_rule_json.hpp"

#include <gtest/gtest.h>

#include "../support/refused.hpp"

#include "tovan/core/json.hpp"

namespace {

using namespace tovan;
using K = json::ErrorKind;
using tovan::testing::refused;

TEST(CustomRuleJson, WritesFlatAndRoundTrips) {
  const CustomRule rule{matcher::Ip{"10.0.0.0/8"}, Action::Reject, false};
  EXPECT_EQ(json::to_compact(rule), R"({"kind":"ip","value":"10.0.0.0/8","action":"reject","enabled":false})");
  EXPECT_EQ(json::to_pretty(rule),
            "{\n  \"kind\": \"ip\",\n  \"value\": \"10.0.0.0/8\",\n  \"action\": \"reject\",\n  \"enabled\": false\n}");
  // Two matcher kinds, three actions and both flags give 12 rules, so a mix-up of tag, action or
  // flag shows in at least one of them.
  for (const Matcher& m : {Matcher{matcher::Domain{"a.com"}}, Matcher{matcher::Ip{"::1"}}}) {
    for (Action a : {Action::Direct, Action::Proxy, Action::Reject}) {
      for (bool on : {true, false}) {
        const CustomRule r{m, a, on};
        EXPECT_EQ(json::read_text<CustomRule>(json::to_pretty(r)), r);
        EXPECT_EQ(json::read<CustomRule>(json::to_value(r)), r);
      }
    }
  }
}

TEST(CustomRuleJson, ReadsOtherForms) {
  // The texts reach this one rule by leaving enabled out, which means true, by reordering the
  // keys, and by giving kind as index 1, action as a single key holding null, and an unknown key
  // that is skipped.
  const CustomRule ip{matcher::Ip{"1.2.3.4"}, Action::Proxy, true};
  for (const char* text : {
           R"({"kind":"ip","value":"1.2.3.4","action":"proxy"})",
           R"({"action":"proxy","enabled":true,"value":"1.2.3.4","kind":"ip"})",
           R"({"kind":1,"value":"1.2.3.4","action":{"proxy":null},"fifth":[{"x":1}]})",
       }) {
    EXPECT_EQ(json::read_text<CustomRule>(text), ip) << text;
  }
  // Index 1 is written back as ip and the missing flag as true. The value v passes, so reading
  // does not check that an ip rule holds an address.
  EXPECT_EQ(json::to_compact(*json::read_text<CustomRule>(R"({"kind":1,"value":"v","action":"proxy","x":0})")),
            R"({"kind":"ip","value":"v","action":"proxy","enabled":true})");
}

TEST(CustomRuleJson, RefusedInputs) {
  // Some rows have two faults and so show the order of checks. With kind and action both Nope the
  // action's names are reported, so kind is resolved after the action; likewise a missing action
  // is reported ahead of a missing kind.
  struct Case {
    const char* text;
    K kind;
    const char* detail;
  } cases[] = {
      {R"({"kind":"domain","value":"a","action":"direct","enabled":null})", K::InvalidType, "a boolean"},
      {R"({"kind":2,"value":"a","action":"direct"})", K::InvalidValue, "variant index 0 <= i < 2"},
      {R"({"kind":-1,"value":"a","action":"direct"})", K::InvalidType, "variant identifier"},
      {R"({"kind":"url","value":"a","action":"direct"})", K::UnknownVariant, "`domain`, `ip`"},
      {R"({"kind":"domain","value":"a","action":{"proxy":true}})", K::InvalidType, "unit variant"},
      {R"({"kind":"domain","value":"a","action":{"proxy":null,"direct":null}})", K::InvalidValue, "single key"},
      {R"({"kind":"domain","value":"a","action":"Direct"})", K::UnknownVariant, "`direct`, `proxy`, `reject`"},
      {R"({"value":"a","enabled":true})", K::MissingField, "action"},
      {R"({"kind":"Nope","action":"Nope"})", K::UnknownVariant, "`direct`, `proxy`, `reject`"},
      {R"({"kind":"ip","action":"direct"})", K::MissingField, "value"},
      {R"({"value":"a","action":"direct"})", K::MissingField, "kind"},
      {R"({"kind":"ip","value":1,"action":"direct"})", K::InvalidType, "a string"},
      {R"({"kind":"ip","kind":"ip","value":"a","action":"direct"})", K::DuplicateField, "kind"},
      {R"({"kind":"ip","value":"a","value":"a","action":"direct"})", K::DuplicateField, "value"},
      {R"({"kind":"ip","value":"a","action":"direct","action":"direct"})", K::DuplicateField, "action"},
      {R"(["ip","a","direct",true])", K::InvalidType, "struct CustomRule"},
      {R"(null)", K::InvalidType, "struct CustomRule"},
  };
  for (const auto& c : cases) EXPECT_TRUE(refused(json::read_text<CustomRule>(c.text), c.kind, c.detail)) << c.text;
}

TEST(CustomRuleJson, ActionAsACommandArgument) {
  auto arg = json::parse_lenient(R"({"index":0,"action":{"reject":null}})");
  ASSERT_TRUE(arg);
  EXPECT_EQ(json::read<Action>(*arg->find("action")), Action::Reject);
  EXPECT_EQ(json::read<Action>(json::Value("proxy")), Action::Proxy);
  // An action has no index form, unlike kind, so a number is a wrong type.
  EXPECT_EQ(json::read<Action>(json::Value(1)).error().kind, K::InvalidType);
}

}  // namespace
