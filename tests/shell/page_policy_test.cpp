/*
 * Checks which page addresses count as the application's own, which start-up words switch modes,
 * which messages from the page become calls, and how replies and events are written back as text.
 * Tests share no state and can run in any order. A parsed request is a variant holding either a
 * CommandCall or a WindowOp, reached only after the result is asserted good. Replies are parsed
 * back and compared as JSON values, so key order and spacing are left free, while event scripts
 * are compared character for character.
 */
#include "tovan/shell/page_policy.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tovan::shell {
namespace {

TEST(AppAddress, OnlyTheApplicationsOwnPages) {
  for (const char* ok : {"tovan://localhost/index.html", "tovan://localhost/", "tovan://localhost/#home"}) {
    EXPECT_TRUE(is_app_address(ok)) << ok;
  }
  // Near misses of the accepted form: one lacks the slash after the host, one only begins with the
  // same host text, and the upper-case scheme shows that case matters. The row with escapes holds
  // two backslashes at run time.
  for (const char* no : {"https://example.com/", "tovan://evil/index.html", "tovan://localhost",
                         "tovan://localhost.evil.com/", "TOVAN://localhost/", "file:///etc/passwd",
                         "about:blank", "javascript:alert(1)", "data:text/html,x",
                         "tovan://localhost/\\\\evil", ""}) {
    EXPECT_FALSE(is_app_address(no)) << no;
  }
}

TEST(ProcessOptions, OnlyExactWordsCount) {
  struct Case {
    // Needs at least one word per row, because the failure messages read args.back().
    std::vector<std::string_view> args;
    bool autostart, automation;
  };
  const Case cases[] = {
      {{"tovan-app"}, false, false},
      {{"tovan-app", "--autostart"}, true, false},
      {{"--autostart"}, true, false},  // the program path counts too
      {{"tovan-app", "--AUTOSTART"}, false, false},
      {{"tovan-app", "-autostart"}, false, false},
      {{"tovan-app", "--autostart=1"}, false, false},
      {{"tovan-app", "--autostart "}, false, false},
      {{"tovan-app", "--test-automation"}, false, true},
      {{"tovan-app", "--automation"}, false, false},
  };
  for (const auto& c : cases) {
    const auto o = read_process_options(c.args);
    EXPECT_EQ(o.autostart, c.autostart) << c.args.back();
    EXPECT_EQ(o.automation, c.automation) << c.args.back();
  }
}

TEST(BridgeRequest, CommandsCarryTheirArgumentsAsAnObject) {
  auto r = parse_bridge_request(R"({"cmd":"import_sub","args":{"input":"x","activate":true}})");
  ASSERT_TRUE(r);
  const auto& call = std::get<CommandCall>(*r);
  EXPECT_EQ(call.name, "import_sub");
  EXPECT_EQ(nlohmann::json::parse(call.args_json),
            nlohmann::json({{"input", "x"}, {"activate", true}}));

  // A missing args and a null one both come out as the text "{}", so a command can count on an
  // object.
  for (const char* no_args : {R"({"cmd":"get_view"})", R"({"cmd":"get_view","args":null})"}) {
    auto g = parse_bridge_request(no_args);
    ASSERT_TRUE(g) << no_args;
    EXPECT_EQ(std::get<CommandCall>(*g).args_json, "{}");
  }
}

TEST(BridgeRequest, GrantsOnlyTheTitleBarsWindowOperations) {
  const std::pair<const char*, WindowOp> ok[] = {
      {R"({"cmd":"window:minimize","args":{"label":"main"}})", WindowOp::Minimize},
      {R"({"cmd":"window:hide","args":{"label":"main"}})", WindowOp::Hide},
      {R"({"cmd":"window:start_dragging","args":{"label":"main"}})", WindowOp::StartDragging},
  };
  for (const auto& [msg, op] : ok) {
    auto r = parse_bridge_request(msg);
    ASSERT_TRUE(r) << msg;
    EXPECT_EQ(std::get<WindowOp>(*r), op) << msg;
  }
  // Rows fail for different reasons: an operation outside the three granted, a label that is wrong
  // or absent, a malformed name, args that are no object, a cmd that is no string, or text that is
  // no JSON object.
  for (const char* refused : {
           R"({"cmd":"window:close","args":{"label":"main"}})",
           R"({"cmd":"window:set_size","args":{"label":"main"}})",
           R"({"cmd":"window:hide","args":{"label":"other"}})",
           R"({"cmd":"window:hide","args":{}})",
           R"({"cmd":"plugin:notification|notify","args":{}})",
           R"({"cmd":"plugin:shell|open","args":{"path":"file:///"}})",
           R"({"cmd":"Get_View","args":{}})",
           R"({"cmd":"get view","args":{}})",
           R"({"cmd":"","args":{}})",
           R"({"cmd":"get_view","args":[1]})",
           R"({"cmd":"get_view","args":"x"})",
           R"({"cmd":7})",
           R"(["get_view"])",
           R"(not json)",
       }) {
    EXPECT_FALSE(parse_bridge_request(refused)) << refused;
  }
}

TEST(BridgeRequest, DeepMessagesAreRefusedAsInvalidArguments) {
  // Deep enough to overflow any recursive walk of the value on the window
  // thread; refused by the reader's depth limit instead.
  for (const std::size_t depth : {200u, 100'000u}) {
    // Two objects enclose the brackets, so depth 200 makes 202 levels, while the accepted message
    // below makes 102.
    const std::string deep = R"({"cmd":"get_view","args":{"x":)" + std::string(depth, '[') +
                             std::string(depth, ']') + "}}";
    auto r = parse_bridge_request(deep);
    ASSERT_FALSE(r) << depth;
    EXPECT_TRUE(r.error().starts_with("invalid args `args`")) << r.error();
    EXPECT_NE(r.error().find("nesting deeper than"), std::string::npos) << r.error();
  }
  // Within the limit, nesting is the command's business.
  const std::string fine = R"({"cmd":"get_view","args":{"x":)" + std::string(100, '[') + std::string(100, ']') + "}}";
  EXPECT_TRUE(parse_bridge_request(fine));
}

TEST(BridgeReply, ResultsAndErrorsAsThePageReadsThem) {
  using nlohmann::json;
  EXPECT_EQ(json::parse(bridge_reply(std::string("null"))), json({{"ok", true}, {"value", nullptr}}));
  // A braced list becomes a JSON object only if each item is a pair starting with a string, so {1,
  // "澜"} stays an array.
  EXPECT_EQ(json::parse(bridge_reply(std::string(R"({"a":[1,"澜"]})"))),
            json({{"ok", true}, {"value", {{"a", {1, "澜"}}}}}));
  // Errors are plain text, unlike results: the quote at the end must be escaped in the reply or
  // parsing it would throw.
  EXPECT_EQ(json::parse(bridge_reply(tl::unexpected(std::string("最多 200 条规则\"")))),
            json({{"ok", false}, {"error", "最多 200 条规则\""}}));
  // A broken result never reaches the page's parser as if it were JSON.
  EXPECT_EQ(json::parse(bridge_reply(std::string("{\"a\":1}, \"ok\": false"))).at("ok"), false);
}

TEST(EventScript, PayloadsCannotBreakOutOfTheCall) {
  auto s = event_script("view", R"({"t":"</script>\u2028"})");
  ASSERT_TRUE(s);
  // The leading && makes the script do nothing on a page that has not defined the handler.
  EXPECT_EQ(*s, R"(window.__TOVAN_EVENT__&&window.__TOVAN_EVENT__("view",{"t":"</script>\u2028"});)");
  EXPECT_TRUE(event_script("open-share", "null"));
  // Both this payload and the empty one are refused because neither is one complete JSON value.
  EXPECT_FALSE(event_script("view", "1);alert(1"));
  EXPECT_FALSE(event_script("view", ""));
  EXPECT_FALSE(event_script("vi\"ew", "null"));
  EXPECT_FALSE(event_script("", "null"));
}

}  // namespace
}  // namespace tovan::shell
