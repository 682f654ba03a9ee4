/*
 * Sends the rule commands as JSON through CommandFixture and checks their answers, the resulting
 * rule list, the number of saves and the number of times the rules were applied. The tests compare
 * counts before and after a command, because saving and applying are separate effects: a command
 * may apply without saving. What was stored is read back with load_state and so does not depend on
 * the engine's memory.
 */
#include <algorithm>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "tovan/core/rules.hpp"

namespace tovan::app {
namespace {

struct RulesFixture : CommandFixture {
  // Flattens the list, in order, to the matcher text, with " off" added for disabled rules. The
  // action is left out, so a change of action alone does not show here.
  std::vector<std::string> values() {
    std::vector<std::string> out;
    for (const auto& r : w.state(*e).settings.custom_rules) {
      // The explicit return type gives each matcher kind the same result type, as visit requires,
      // and avoids copying the text.
      const std::string& value = std::visit([](const auto& m) -> const std::string& { return m.value; }, r.matcher);
      out.push_back(value + (r.enabled ? "" : " off"));
    }
    return out;
  }
};

TEST(RuleCommands, RefusalsTouchNothing) {
  struct Case {
    const char* name;
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {"add_rule", R"({"input":"   ","action":"direct"})", "请输入域名或 IP"},
      {"add_rule", R"({"input":"not a host","action":"direct"})", "只支持域名、IP 或 IP 段"},
      {"add_rule", R"({"input":"Example.com","action":"reject"})", "这条规则已存在"},
      {"update_rule", R"({"index":2,"input":"new.org","action":"proxy"})", "只支持域名、IP 或 IP 段"},
      {"update_rule", R"({"index":0,"input":"example.com","action":"proxy"})", "这条规则已存在"},
  };
  RulesFixture f;
  ASSERT_TRUE(f.call("add_rule", R"({"input":"example.com","action":"direct"})"));
  ASSERT_TRUE(f.call("add_rule", R"({"input":"10.0.0.0/8","action":"proxy"})"));
  // Taken after the two valid adds, so only the refused commands can change the counts.
  const auto saves = f.saves();
  const int applies = f.applies;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    auto r = f.call(c.name, c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(f.saves(), saves);
  EXPECT_EQ(f.applies, applies);
  EXPECT_EQ(f.values(), (std::vector<std::string>{"10.0.0.0/8", "example.com"}));
}

TEST(RuleCommands, AFullListStillReportsDuplicatesFirst) {
  RulesFixture f;
  // Fills the list to its limit directly in the state, without 200 commands and their saves.
  f.w.rt.run(f.e->state.with([](EngineState& s) {
    for (int i = 0; i < 200; ++i) {
      auto r = parse_rule_input("h" + std::to_string(i) + ".example.com", Action::Proxy);
      s.settings.custom_rules.push_back(*r);
    }
  }));
  // Both refusals apply to h7, and the duplicate is the one reported; only a new host gets the
  // message about the limit.
  EXPECT_EQ(f.call("add_rule", R"({"input":"h7.example.com","action":"direct"})").error(), "这条规则已存在");
  EXPECT_EQ(f.call("add_rule", R"({"input":"new.example.com","action":"direct"})").error(), "最多 200 条规则");
}

TEST(RuleCommands, EditsSaveAndReapplyAsEachCommandSays) {
  struct Step {
    const char* name;
    const char* args;
    std::vector<std::string> after;
    bool saves;
  };
  // The steps build on each other. An edit keeps a rule's off flag, and giving a rule its own text
  // again is no duplicate. Moving or toggling past the end changes nothing but still saves;
  // removing past the end does not save.
  const Step steps[] = {
      {"add_rule", R"({"input":"a.com","action":"direct"})", {"a.com"}, true},
      {"add_rule", R"({"input":"b.com","action":"direct"})", {"b.com", "a.com"}, true},
      {"toggle_rule", R"({"index":1,"on":false})", {"b.com", "a.com off"}, true},
      {"update_rule", R"({"index":1,"input":"c.com","action":"proxy"})", {"b.com", "c.com off"}, true},
      {"update_rule", R"({"index":0,"input":"b.com","action":"reject"})", {"b.com", "c.com off"}, true},
      {"move_rule", R"({"from":0,"to":1})", {"c.com off", "b.com"}, true},
      {"move_rule", R"({"from":0,"to":2})", {"c.com off", "b.com"}, true},
      {"toggle_rule", R"({"index":5,"on":true})", {"c.com off", "b.com"}, true},
      {"remove_rule", R"({"index":2})", {"c.com off", "b.com"}, false},
      {"remove_rule", R"({"index":0})", {"b.com"}, true},
  };
  RulesFixture f;
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.name) + " " + s.args);
    const auto saves = f.saves();
    const int applies = f.applies;
    auto r = f.call(s.name, s.args);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, "null");
    EXPECT_EQ(f.values(), s.after);
    EXPECT_EQ(f.saves(), saves + (s.saves ? 1 : 0));
    EXPECT_EQ(f.applies, applies + 1);  // every command re-applies
  }
  // The last save must hold the complete rules, including the actions that values() leaves out.
  EXPECT_EQ(load_state(*f.e->store).custom_rules, f.w.state(*f.e).settings.custom_rules);
}

TEST(RuleCommands, SwitchesStoreTheirFlags) {
  RulesFixture f;
  f.call("set_smart", R"({"on":false})");
  f.call("set_block_ads", R"({"on":true})");
  // The stored flag is the reverse of the switch: smart off means rules_global is true.
  EXPECT_TRUE(load_state(*f.e->store).rules_global);
  EXPECT_TRUE(load_state(*f.e->store).block_ads);
  f.call("set_smart", R"({"on":true})");
  EXPECT_FALSE(load_state(*f.e->store).rules_global);
  // One application for each of the three commands.
  EXPECT_EQ(f.applies, 3);
}

}  // namespace
}  // namespace tovan::app
