/*
 * Checks how one named argument is taken out of a command's JSON arguments. A rule action and an
 * optional string are read, and a refusal has to carry the argument's key, the command's name and
 * the JSON error behind it, since the message is built from these.
 */
#include "tovan/core/command_args.hpp"

#include <gtest/gtest.h>

namespace {

using tovan::Action;
using tovan::json::ErrorKind;

// Dereferences the parse result unchecked, so the tests must pass in well-formed JSON.
tovan::json::Value args(std::string_view text) { return *tovan::json::parse_lenient(text); }

TEST(CommandArgs, RuleActionForms) {
  struct Case {
    std::string_view args;
    std::optional<Action> action;  // empty: refused
    ErrorKind kind = ErrorKind::Syntax;
  };
  // An action is a lower-case name or an object with that name as its key and null as its value.
  // Other keys beside it are ignored. A wrong name and a wrong type are told apart by their error
  // kinds.
  const Case cases[] = {
      {R"({"action":"direct"})", Action::Direct},
      {R"({"action":"proxy","value":"x"})", Action::Proxy},
      {R"({"action":{"reject":null}})", Action::Reject},
      {R"({"action":"Direct"})", {}, ErrorKind::UnknownVariant},
      {R"({"action":"block"})", {}, ErrorKind::UnknownVariant},
      {R"({"action":1})", {}, ErrorKind::InvalidType},
      {R"({"action":null})", {}, ErrorKind::InvalidType},
      {R"({"act":"direct"})", {}, ErrorKind::MissingField},
      {R"({})", {}, ErrorKind::MissingField},
      {R"(["direct"])", {}, ErrorKind::InvalidType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = tovan::parse_rule_action_arg(args(c.args), "add_rule");
    if (c.action) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.action);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().cause.kind, c.kind);
    }
  }
}

TEST(CommandArgs, ErrorNamesArgumentAndCommand) {
  auto r = tovan::parse_rule_action_arg(args(R"({"action":"block"})"), "update_rule");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().key, "action");
  EXPECT_EQ(r.error().command, "update_rule");
  const auto text = r.error().message();
  // rfind with position 0 matches only at the start, so this is a prefix check. What follows the
  // prefix is the JSON error's own text.
  EXPECT_EQ(text.rfind("invalid args `action` for command `update_rule`: ", 0), 0u) << text;
  EXPECT_NE(text.find("block"), std::string::npos) << text;
}

TEST(CommandArgs, OptionalArgumentMayBeMissingOrNull) {
  using Opt = std::optional<std::string>;
  // Missing and null both read as an empty optional, but a number is still refused and not taken
  // for absent.
  auto read = [](std::string_view text) { return tovan::read_arg<Opt>(args(text), "trial_verify", "smsCode"); };
  EXPECT_EQ(read(R"({})").value(), Opt{});
  EXPECT_EQ(read(R"({"smsCode":null})").value(), Opt{});
  EXPECT_EQ(read(R"({"smsCode":"12"})").value(), Opt{"12"});
  EXPECT_FALSE(read(R"({"smsCode":12})"));
}

}  // namespace
