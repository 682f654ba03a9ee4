#include <algorithm>
#include <cstdlib>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/engine_world.hpp"
#include "../support/temp_dir.hpp"
#include "tovan/app/commands/dispatcher.hpp"
#include "tovan/app/engine/engine.hpp"

namespace tovan::app {
namespace {

using nlohmann::json;

// A valid JSON value for each argument type, and what it reads as.
json sample(ArgType t) {
  // Each value must come back from echo() as the same JSON, since the table test compares the
  // reply with what was sent.
  switch (t) {
    case ArgType::Text: return "t";
    case ArgType::OptText: return "o";
    case ArgType::Flag: return true;
    case ArgType::Index: return 3;
    case ArgType::OptIndex: return 2;
    case ArgType::TextList: return json::array({"a", "b"});
    case ArgType::RuleAction: return "reject";
  }
  return nullptr;
}

// The JSON object sorts its keys by name, so the text sent is generally not in table order. A
// reply in table order therefore has to come from the dispatcher following the table.
json valid_args(const CommandSpec& entry) {
  json a = json::object();
  for (const auto& arg : entry.args) a[std::string(arg.key)] = sample(arg.type);
  return a;
}

// Every body echoes the arguments it was given, so the table test sees what
// the dispatcher read.
std::string echo(const CommandCall& c) {
  json out = json::array();
  for (const auto& v : c.args.values) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          // An Action has no JSON form here, so it is spelled as the page would send it.
          if constexpr (std::is_same_v<T, Action>) {
            out.push_back(x == Action::Direct ? "direct" : x == Action::Proxy ? "proxy" : "reject");
          } else if constexpr (std::is_same_v<T, std::optional<std::string>> ||
                               std::is_same_v<T, std::optional<std::uint64_t>>) {
            // An empty optional becomes null, so an optional key that is left out and one sent as
            // null look alike in the reply.
            out.push_back(x ? json(*x) : json(nullptr));
          } else {
            out.push_back(x);
          }
        },
        v);
  }
  // The last element tells whether the body was handed an engine: a command with one Index
  // argument and an engine replies [3,true].
  out.push_back(c.e != nullptr);
  return out.dump();
}

// Puts each body in the map its entry's sync flag calls for, so the whole table has an
// implementation.
CommandBodies echo_bodies() {
  CommandBodies b;
  for (const auto& entry : command_table()) {
    if (entry.sync) {
      b.sync[std::string(entry.name)] = [](CommandCall c) -> CommandReply { return echo(c); };
    } else {
      // The call is taken by value so that the coroutine frame owns the arguments; a reference
      // could dangle once the body starts later from the loop.
      b.async[std::string(entry.name)] = [](CommandCall c) -> asio::awaitable<CommandReply> { co_return echo(c); };
    }
  }
  return b;
}

// The member order matters: the engine is built from the world and the dispatcher uses its
// executor. Destruction runs in reverse, so the dispatcher goes first.
struct DispatchFixture {
  testing::EngineWorld w;
  std::shared_ptr<Engine> e = w.build();
  CommandDispatcher d{w.rt.io.get_executor(), w.app, echo_bodies()};

  DispatchFixture() { d.set_engine(e); }

  // Calls and runs until idle; nullopt when the call was never answered.
  std::optional<CommandReply> call(std::string_view name, const json& args) {
    std::optional<CommandReply> got;
    // The callback writes to a local by reference, so the loop must run before this function
    // returns.
    d.call(std::string(name), args.dump(), [&](CommandReply r) { got = std::move(r); });
    w.rt.run_until_idle();
    return got;
  }
};

TEST(CommandTable, HasTheFortyOneNamesOnce) {
  const auto t = command_table();
  ASSERT_EQ(t.size(), 41u);
  std::set<std::string_view> names;
  for (const auto& c : t) {
    // insert() reports false in second for a name already seen, which is how a duplicate shows.
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    EXPECT_GE(c.name.size(), 5u);
    EXPECT_LE(c.name.size(), 19u);
  }
  EXPECT_EQ(std::count_if(t.begin(), t.end(), [](const auto& c) { return c.sync; }), 1);
  // Seven commands work without an engine, which leaves 34 that need one.
  EXPECT_EQ(std::count_if(t.begin(), t.end(), [](const auto& c) { return !c.engine; }), 7);
}

// The page's tests read this file; a change to the table shows up there.
// Set TOVAN_UPDATE_GOLDEN=1 to write it anew after a deliberate change.
TEST(CommandTable, MatchesTheWrittenContract) {
  const std::string path = std::string(TOVAN_TEST_DATA) + "/commands.json";
  const std::string text = command_table_json();
  // Only the variable's presence counts, so even TOVAN_UPDATE_GOLDEN=0 rewrites the file. The
  // comparison below then reads what was just written.
  if (std::getenv("TOVAN_UPDATE_GOLDEN")) testing::spit(path, text);
  EXPECT_EQ(text, testing::slurp(path));
}

TEST(CommandDispatch, EveryCommandReadsItsArgumentsInTableOrder) {
  DispatchFixture f;
  for (const auto& entry : command_table()) {
    SCOPED_TRACE(std::string(entry.name));
    json args = valid_args(entry);
    args["unrelated"] = 7;  // keys a command does not use are ignored
    auto got = f.call(entry.name, args);
    // Two layers are checked: the outer optional says an answer came at all, the inner one that it
    // was a success.
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value()) << got->error();
    json want = json::array();
    for (const auto& a : entry.args) want.push_back(args[std::string(a.key)]);
    want.push_back(entry.engine);
    EXPECT_EQ(json::parse(**got), want);
  }
}

TEST(CommandDispatch, RefusesIllTypedArgumentsNamingKeyAndCommand) {
  struct Case {
    ArgType type;
    json value;  // "missing" stands for the key left out
    bool accepted;
  };
  // Begins with a control byte so that it equals none of the real case values.
  const json missing = "\x01missing";
  // Null and a left-out key pass only for the optional types. Index spans the whole unsigned
  // 64-bit range, 0 to 18446744073709551615, and nothing is converted: "1" is no index and 1 is no
  // flag.
  const Case cases[] = {
      {ArgType::Text, missing, false},        {ArgType::Text, 5, false},
      {ArgType::Text, nullptr, false},        {ArgType::Text, "", true},
      {ArgType::OptText, missing, true},      {ArgType::OptText, nullptr, true},
      {ArgType::OptText, 1, false},           {ArgType::Flag, missing, false},
      {ArgType::Flag, "true", false},         {ArgType::Flag, 1, false},
      {ArgType::Flag, false, true},           {ArgType::Index, missing, false},
      {ArgType::Index, -1, false},            {ArgType::Index, 1.5, false},
      {ArgType::Index, "1", false},           {ArgType::Index, nullptr, false},
      {ArgType::Index, 0, true},              {ArgType::Index, 18446744073709551615ull, true},
      {ArgType::OptIndex, missing, true},     {ArgType::OptIndex, nullptr, true},
      {ArgType::OptIndex, -1, false},         {ArgType::OptIndex, 0.5, false},
      {ArgType::OptIndex, 0, true},           {ArgType::TextList, missing, false},
      {ArgType::TextList, "a", false},        {ArgType::TextList, json::array({1}), false},
      {ArgType::TextList, json::array(), true}, {ArgType::RuleAction, missing, false},
      {ArgType::RuleAction, "block", false},  {ArgType::RuleAction, "Proxy", false},
      {ArgType::RuleAction, "direct", true},
  };
  DispatchFixture f;
  for (const auto& entry : command_table()) {
    for (std::size_t i = 0; i < entry.args.size(); ++i) {
      for (const auto& c : cases) {
        if (c.type != entry.args[i].type) continue;
        const std::string key(entry.args[i].key);
        SCOPED_TRACE(std::string(entry.name) + " " + key + "=" + c.value.dump());
        // Starts from valid arguments each time and spoils a single key, so a refusal can only be
        // about that key.
        json args = valid_args(entry);
        if (c.value == missing) {
          args.erase(key);
        } else {
          args[key] = c.value;
        }
        auto got = f.call(entry.name, args);
        ASSERT_TRUE(got.has_value());
        if (c.accepted) {
          EXPECT_TRUE(got->has_value()) << got->error();
        } else {
          ASSERT_FALSE(got->has_value());
          // The backticks are part of the match, so a short key such as `to` is not found inside a
          // longer word.
          EXPECT_NE(got->error().find("`" + key + "`"), std::string::npos) << got->error();
          EXPECT_NE(got->error().find("`" + std::string(entry.name) + "`"), std::string::npos) << got->error();
        }
      }
    }
  }
}

TEST(CommandDispatch, CamelCaseKeysAreTheOnlyForm) {
  DispatchFixture f;
  // The snake_case key is ignored like any unknown one, so the refusal is about captchaId being
  // absent.
  auto got = f.call("trial_send_code", {{"email", "a@b.c"}, {"phone", "1"}, {"captcha_id", "x"}, {"captchaAnswer", "y"}});
  ASSERT_TRUE(got && !got->has_value());
  EXPECT_NE(got->error().find("`captchaId`"), std::string::npos) << got->error();
  got = f.call("trial_verify", {{"email", "a@b.c"}, {"phone", "1"}, {"emailCode", "9"}});
  ASSERT_TRUE(got && got->has_value());
}

TEST(CommandDispatch, UnknownNamesAreNotHandled) {
  DispatchFixture f;
  // Near misses in case, spacing and length. The longest has 20 characters, one more than the
  // table allows.
  for (const char* name : {"Get_view", "get_view ", "getview", "", "get_vie", "trial_resend_verify_", "GET_VIEW"}) {
    SCOPED_TRACE(name);
    bool answered = false;
    std::function<void(CommandReply)> done = [&](CommandReply) { answered = true; };
    // dispatch() reports an unknown name by returning false and leaves the callback alone, while
    // call() turns the same case into a "not found" error.
    EXPECT_FALSE(f.d.dispatch(name, "{}", done));
    f.w.rt.run_until_idle();
    EXPECT_FALSE(answered);
    auto got = f.call(name, json::object());
    ASSERT_TRUE(got && !got->has_value());
    EXPECT_NE(got->error().find("not found"), std::string::npos);
  }
}

TEST(CommandDispatch, AsyncCommandsNeverRunInsideTheHandler) {
  DispatchFixture f;
  int answers = 0;
  // Adds 1 only for a success, so the final 2 means that both calls were answered and neither
  // failed.
  for (int i = 0; i < 2; ++i) f.d.call("get_view", "{}", [&](CommandReply r) { answers += r.has_value(); });
  EXPECT_EQ(answers, 0);
  f.w.rt.run_until_idle();
  EXPECT_EQ(answers, 2);

  bool site = false;
  f.d.call("open_site", R"({"page":null})", [&](CommandReply r) { site = r.has_value(); });
  EXPECT_TRUE(site);  // the one synchronous command answers before the handler returns
}

TEST(CommandDispatch, EngineCommandsWaitForTheEngine) {
  // Built by hand because DispatchFixture would set the engine.
  testing::EngineWorld w;
  CommandDispatcher d{w.rt.io.get_executor(), w.app, echo_bodies()};
  std::optional<CommandReply> got;
  d.call("get_view", "{}", [&](CommandReply r) { got = std::move(r); });
  w.rt.run_until_idle();
  ASSERT_TRUE(got && !got->has_value());
  EXPECT_NE(got->error().find("`e`"), std::string::npos);
  EXPECT_NE(got->error().find("`get_view`"), std::string::npos);
  // Cleared so that the first reply cannot pass for an answer to the second call.
  got.reset();
  d.call("trial_status", "{}", [&](CommandReply r) { got = std::move(r); });
  w.rt.run_until_idle();
  ASSERT_TRUE(got && got->has_value());
}

TEST(CommandDispatch, ABodyWithoutAnImplementationFailsPlainly) {
  testing::EngineWorld w;
  auto e = w.build();
  CommandDispatcher d{w.rt.io.get_executor(), w.app, CommandBodies{}};
  // With the engine set, the refusal can only come from the empty bodies.
  d.set_engine(e);
  std::optional<CommandReply> got;
  d.call("check_update", "{}", [&](CommandReply r) { got = std::move(r); });
  w.rt.run_until_idle();
  ASSERT_TRUE(got && !got->has_value());
}

}  // namespace
}  // namespace tovan::app
