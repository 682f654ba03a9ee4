/*
 * Sends the subscription commands to an engine by name with JSON arguments, then checks the reply,
 * the engine state, the stored list and the log. SubsFixture serves a subscription for each test
 * ID, and a later serve for the same ID takes the place of the earlier one. A command that
 * succeeds without data answers "null", while a refusal carries the text shown to the user.
 * Connects are counted and core stops recorded, so a test can tell what a change of the active ID
 * set off. Table tests that change state build a fresh fixture for each case.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_fixture.hpp"
#include "tovan/app/store/saved.hpp"
#include "tovan/app/store/sub_cache.hpp"
#include "tovan/core/subid.hpp"

namespace tovan::app {
namespace {

using testing::FakeHttpReply;

const std::string kA = "0123456789abcdef";
const std::string kB = "aaaa1111bbbb2222";
const std::string kC = "cccc3333dddd4444";
const std::string kSubBody = "vless://u@a.example:443#one\nvless://u@b.example:443#two\n";

struct SubsFixture : CommandFixture {
  std::vector<std::string> stops;

  // Overrides stop_core alone and leaves the rest to Connection. It records through a reference to
  // the fixture's vector, so the fixture has to outlive the engine's use of this step.
  struct StopRecording : Connection {
    explicit StopRecording(SubsFixture& f) : Connection(f), stops(f.stops) {}
    asio::awaitable<void> stop_core(Engine&) override {
      stops.push_back("stop");
      co_return;
    }
    std::vector<std::string>& stops;
  };

  SubsFixture() {
    e->steps.connection = std::make_shared<StopRecording>(*this);
    // Without accepted rules an import could not go on to connect, and the connect counts would
    // say nothing.
    edit([](EngineState& s) { s.settings.accepted_rules_version = 1; });
    // With 1 + 2 = 3 of 1000 used, all three IDs start out usable. Tests that need a locked or
    // failing one replace the reply.
    for (const auto& id : {kA, kB, kC}) serve(id, "upload=1; download=2; total=1000");
  }
  void serve(const std::string& id, const std::string& userinfo) {
    w.http.on(subscription_url(id), FakeHttpReply::ok(kSubBody, {{"subscription-userinfo", userinfo}}));
  }
  template <class F>
  void edit(F f) {
    w.rt.run(e->state.with([&](EngineState& s) { f(s); }));
  }
  // Changes only the engine's state and writes nothing to the credential store. What stored()
  // returns afterwards was therefore written by a command.
  void save(std::vector<std::string> ids, std::optional<std::uint64_t> active) {
    edit([&](EngineState& s) {
      s.saved.ids = ids;
      s.saved.active = active;
    });
  }
  CommandReply import(const std::string& id, bool activate = true) {
    return call("import_sub", nlohmann::json{{"input", id}, {"activate", activate}}.dump());
  }
  std::size_t fetches(const std::string& id) { return w.http.calls_to(subscription_url(id)); }
  // Reads from the credential store rather than the engine's state, so a comparison proves that
  // the write took place.
  Saved stored() { return load_saved_list(w.credentials).value(); }
  bool logged(const std::string& line) {
    auto lines = w.log.lines();
    return std::count(lines.begin(), lines.end(), line) > 0;
  }
  // Logged failures to write the saved list.
  std::ptrdiff_t save_errors() {
    auto lines = w.log.lines();
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test;
    // the reason after the prefix may vary.
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.rfind("ERROR save subscriptions: ", 0) == 0; });
  }
};

TEST(SubscriptionCommands, ImportReusesAFreshPreviewOfTheSameIdOnce) {
  struct Case {
    const char* what;
    std::string previewed;
    std::chrono::seconds wait;
    std::size_t fetches;  // of kA, preview included
  };
  // At 299 s the import still uses the preview, so kA is fetched once. At 300 s the preview is too
  // old and the import fetches again, making 2. With kB previewed, the single fetch of kA is the
  // import's own.
  const Case cases[] = {
      {"fresh", kA, std::chrono::seconds(299), 1},
      {"stale", kA, std::chrono::seconds(300), 2},
      {"another ID", kB, std::chrono::seconds(0), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SubsFixture f;
    ASSERT_TRUE(f.call("preview_sub", nlohmann::json{{"input", c.previewed}}.dump()).has_value());
    f.w.rt.advance(c.wait);
    ASSERT_EQ(f.import(kA).value(), "null");
    EXPECT_EQ(f.fetches(kA), c.fetches);
    EXPECT_FALSE(f.w.state(*f.e).saved.preview);  // used up or dropped
  }
  SubsFixture f;
  f.call("preview_sub", nlohmann::json{{"input", kA}}.dump());
  f.import(kA);
  // The first import used up the preview, so this one has to fetch: one for the preview, none for
  // the first import, one here.
  f.import(kA);
  EXPECT_EQ(f.fetches(kA), 2u);
}

TEST(SubscriptionCommands, ImportSavesActivatesAndConnects) {
  SubsFixture f;
  EXPECT_EQ(f.import(kA, false).value(), "null");  // nothing active yet: becomes active
  auto s = f.w.state(*f.e);
  EXPECT_EQ(s.saved.ids, std::vector<std::string>{kA});
  EXPECT_EQ(s.saved.active, std::optional<std::uint64_t>(0));
  EXPECT_TRUE(s.connection.wanted_on);
  EXPECT_EQ(f.connects, 1);
  EXPECT_EQ(f.stored(), (Saved{{kA}, 0}));
  // The summary and the cache file go by the SHA-256 of the ID, not by the ID itself.
  EXPECT_TRUE(s.saved.summaries.count(sha256_hex(kA)));
  EXPECT_TRUE(std::filesystem::exists(sub_cache_path(f.e->data_folder(), sha256_hex(kA))));

  // Saved without activating: no connect; the same ID again changes nothing.
  EXPECT_EQ(f.import(kB, false).value(), "null");
  EXPECT_EQ(f.import(kA, true).value(), "null");
  EXPECT_EQ(f.connects, 1);
  // kA is listed once and in its old place, and index 0 still points at it after kB was added.
  EXPECT_EQ(f.stored(), (Saved{{kA, kB}, 0}));
}

TEST(SubscriptionCommands, RefusalsAnswerTheirTexts) {
  SubsFixture f;
  // Replaces the good replies of the constructor, so that kB fails in transport and kC with an
  // HTTP status.
  f.w.http.on(subscription_url(kB), FakeHttpReply::failure(TransportError::Timeout));
  f.w.http.on(subscription_url(kC), FakeHttpReply::with_status(404, "gone"));
  struct Case {
    std::string input;
    const char* error;
  };
  const Case cases[] = {
      {"  ", "请输入服务 ID"},
      {"https://other.example/sub?token=1", "只能导入澜栈的服务 ID"},
      {"0123", "服务 ID 格式不正确"},
      {kB, "无法连接服务：网络不可用。检查网络后重试"},
      {kC, "服务 ID 无效，请检查后重新输入"},
  };
  for (const char* command : {"preview_sub", "import_sub"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(command) + " " + c.input);
      auto r = f.call(command, nlohmann::json{{"input", c.input}, {"activate", true}}.dump());
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // One fixture serves all ten calls, because a refusal must leave nothing behind for the next.
  // These two checks cover them together.
  EXPECT_TRUE(f.w.state(*f.e).saved.ids.empty());
  EXPECT_EQ(f.w.credentials.writes, 0);
}

TEST(SubscriptionCommands, TheEleventhIdIsRefusedButASavedOneImportsAgain) {
  SubsFixture f;
  std::vector<std::string> ten;
  // Pads to 16 hex digits, so i = 3 gives 0000000000abc003. None of the ten equals kA, which makes
  // kA the eleventh.
  for (int i = 0; i < 10; ++i) ten.push_back(fmt::format("{:016x}", 0xabc000 + i));
  f.save(ten, 0);
  for (const auto& id : ten) f.serve(id, "total=0");
  EXPECT_EQ(f.import(kA).error(), "最多保存 10 个服务 ID");
  // An ID already in the list takes no new place, so the limit does not apply and its index 3
  // becomes active.
  EXPECT_EQ(f.import(ten[3]).value(), "null");
  EXPECT_EQ(f.w.state(*f.e).saved.active, std::optional<std::uint64_t>(3));
}

TEST(SubscriptionCommands, ImportThatCannotSaveTheListSaysSoAndKeepsTheCopy) {
  SubsFixture f;
  f.w.credentials.write_error = platform::CredentialError::PlatformFailure;
  EXPECT_EQ(f.import(kA).error(), "保存失败：无法写入本地文件。重新导入后再试");
  // The ID stays in the list in memory although the write failed; the user gets the error and no
  // connect follows.
  EXPECT_EQ(f.w.state(*f.e).saved.ids, std::vector<std::string>{kA});
  EXPECT_EQ(f.connects, 0);
  EXPECT_EQ(f.save_errors(), 1);
}

TEST(SubscriptionCommands, ImportingALockedIdStopsTheRunningCore) {
  SubsFixture f;
  // 600 + 400 reaches the total of 1000, so this subscription is used up. The import itself still
  // succeeds.
  f.serve(kB, "upload=600; download=400; total=1000");
  f.save({kA}, 0);
  EXPECT_EQ(f.import(kB).value(), "null");
  EXPECT_EQ(f.stops, std::vector<std::string>{"stop"});
  EXPECT_EQ(f.w.state(*f.e).connection.state, ConnState::LockedTraffic);
  EXPECT_EQ(f.connects, 0);

  // Switching back to a usable ID lifts the lock and connects.
  EXPECT_EQ(f.call("switch_sub", R"({"index":0})").value(), "null");
  // Off is what remains when the lock is lifted, because the connect step is counted here and does
  // not bring the state to Connected.
  EXPECT_EQ(f.w.state(*f.e).connection.state, ConnState::Off);
  EXPECT_EQ(f.connects, 1);
}

TEST(SubscriptionCommands, PreviewReportsTheSubscriptionsStanding) {
  struct Case {
    std::string userinfo;
    const char* status;
  };
  // 400 + 600 reaches the total, so the first is used up. An expire of 1 lies in the past, while 0
  // counts as no end date.
  const Case cases[] = {
      {"upload=400; download=600; total=1000", "traffic_used_up"},
      {"upload=1; download=2; total=1000; expire=1", "expired"},
      {"upload=1; download=2; total=1000; expire=0", "ok"},
      {"upload=1; download=2; total=x", "ok"},  // an unknown total never uses up
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.userinfo);
    SubsFixture f;
    f.serve(kA, c.userinfo);
    auto r = f.call("preview_sub", nlohmann::json{{"input", kA}}.dump());
    ASSERT_TRUE(r.has_value()) << r.error();
    auto p = nlohmann::json::parse(*r);
    EXPECT_EQ(p["status"], c.status);
    EXPECT_EQ(p["masked"], mask_service_id(kA));
    EXPECT_EQ(p["saved"], false);
  }
  SubsFixture f;
  f.save({kB, kA}, 1);
  auto p = nlohmann::json::parse(f.call("preview_sub", nlohmann::json{{"input", kA}}.dump()).value());
  // 1 + 2 = 3 used leaves 997 of 1000. kA sits at index 1, the active one, hence both flags below.
  EXPECT_EQ(p["used"], 3);
  EXPECT_EQ(p["remaining"], 997);
  EXPECT_EQ(p["saved"], true);
  EXPECT_EQ(p["active"], true);
  EXPECT_EQ(f.w.views, 1);
}

TEST(SubscriptionCommands, SwitchAndRemoveKeepTheActiveIdRight) {
  struct Case {
    const char* command;
    std::uint64_t index;
    std::optional<std::uint64_t> active_before;
    std::vector<std::string> ids_after;
    std::optional<std::uint64_t> active_after;
    int connects;
    int stops;
  };
  const std::vector<std::string> three{kA, kB, kC};
  // Removing an entry before the active one moves the index down: with 2 active, removing 0 leaves
  // kC active at 1, without a reconnect. Removing the active entry stops the core once and
  // connects to the ID that took its place. An index past the end changes nothing and still
  // answers "null".
  const Case cases[] = {
      {"switch_sub", 2, 0, three, 2, 1, 0},
      {"switch_sub", 0, 0, three, 0, 0, 0},  // already active
      {"switch_sub", 3, 0, three, 0, 0, 0},  // past the end
      {"remove_sub", 0, 0, {kB, kC}, 0, 1, 1},
      {"remove_sub", 2, 1, {kA, kB}, 1, 0, 0},
      {"remove_sub", 0, 2, {kB, kC}, 1, 0, 0},
      {"remove_sub", 5, 1, three, 1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.index));
    SubsFixture f;
    f.save(three, c.active_before);
    // Doubled braces are fmt's escape for single ones, so index 2 becomes {"index":2}.
    EXPECT_EQ(f.call(c.command, fmt::format(R"({{"index":{}}})", c.index)).value(), "null");
    auto s = f.w.state(*f.e);
    EXPECT_EQ(s.saved.ids, c.ids_after);
    EXPECT_EQ(s.saved.active, c.active_after);
    EXPECT_EQ(f.connects, c.connects);
    EXPECT_EQ(static_cast<int>(f.stops.size()), c.stops);
  }
  SubsFixture f;
  f.save({kA}, 0);
  // Set by hand so that Off below is a real change. With the last ID removed there is none to take
  // over, and active ends up empty.
  f.edit([](EngineState& s) { s.connection.state = ConnState::Connected; });
  EXPECT_EQ(f.call("remove_sub", R"({"index":0})").value(), "null");
  EXPECT_EQ(f.w.state(*f.e).connection.state, ConnState::Off);
  EXPECT_EQ(f.stops.size(), 1u);
  EXPECT_EQ(f.stored(), (Saved{{}, std::nullopt}));
}

TEST(SubscriptionCommands, SwitchAndRemoveLogWhenTheListCannotBeSaved) {
  for (const char* command : {"switch_sub", "remove_sub"}) {
    SCOPED_TRACE(command);
    SubsFixture f;
    f.save({kA, kB}, 0);
    f.w.credentials.write_error = platform::CredentialError::PlatformFailure;
    // Unlike an import, these commands answer "null" when the write fails, and the log is the only
    // trace. Index 1 is valid for both and changes the list, so a write is tried.
    EXPECT_EQ(f.call(command, R"({"index":1})").value(), "null");
    EXPECT_EQ(f.save_errors(), 1);
  }
}

TEST(SubscriptionCommands, ShareDrawsTheActiveIdWithItsTail) {
  SubsFixture f;
  EXPECT_EQ(f.call("share").error(), "还没有服务 ID，请先添加");
  f.save({kB, kA}, 1);
  // ordered_json keeps the keys as they were written. Plain json sorts them and would put "svg"
  // before "tail" whatever the reply looked like.
  auto r = nlohmann::ordered_json::parse(f.call("share").value());
  EXPECT_EQ(r.begin().key(), "tail");
  // The last four characters of kA, the ID at active index 1, in upper case.
  EXPECT_EQ(r["tail"], "CDEF");
  EXPECT_EQ(r["svg"].get<std::string>().rfind("<svg ", 0), 0u);
}

}  // namespace
}  // namespace tovan::app
