/*
 * Drives the rules update pass from its due check to its stamps and log line. A pass needs a
 * connection that has lasted three minutes and an update that is due; it saves the attempt, probes
 * the mirror, reloads the core if the mirror choice changed and asks the controller to update each
 * rule set. RulesWorld keeps one engine for the whole test, and connect() has to come before
 * pass() for anything to be sent. Stamps are compared with the world's own clock, so they can be
 * checked to the second.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <utility>

#include "../support/engine_world.hpp"
#include "tovan/app/engine/rules_live.hpp"
#include "tovan/app/update/rules_update.hpp"
#include "tovan/core/mihomo_config.hpp"

namespace tovan::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpReply;

// The literal is split after \xfd because the digits that follow would otherwise be read as part
// of the hex escape. The explicit length is 4 + 12 = 16 bytes, as many as the probe asks for.
const std::string kZstd16("\x28\xb5\x2f\xfd" "0123456789ab", 16);

// Built with the same functions as the application uses, so the fake answers the address the pass
// really asks for.
std::string probe_url() { return rule_set_url(update_mirror_base() + "/rules"); }

struct RulesWorld : testing::EngineWorld {
  // The base class is complete before this member is initialised, so build() can be called here.
  std::shared_ptr<Engine> e = build();
  std::int64_t now() { return unix_now_secs(rt.time); }

  // A core that has been up for `held`.
  void connect(std::chrono::seconds held, bool mirror = false) {
    rt.run(e->state.with([&](EngineState& s) {
      s.connection.state = ConnState::Connected;
      s.connection.controller = controllers.client;
      s.connection.running = CoreOptions{"127.0.0.1:41001", "secret", 41002, 17890, false};
      s.settings.rules_mirror = mirror;
    }));
    rt.advance(held);
    // connected_since is set back rather than time moved, so stamps stay simple.
    rt.run(e->state.with([&](EngineState& s) { s.connection.connected_since = rt.time.monotonic() - held; }));
  }
  void pass() { rt.run(rules_update_task(*e)); }
  // Keeps the calls that start with the prefix and cuts each at the first space after it, which
  // drops a request body. The search starts behind the prefix because the space after PUT would
  // otherwise be the cut.
  std::vector<std::string> controller_calls(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& c : controllers.client->calls()) {
      if (c.rfind(prefix, 0) == 0) out.push_back(c.substr(0, c.find(' ', prefix.size())));
    }
    return out;
  }
};

TEST(RulesUpdate, DueUnlessARecentSuccessOrAttempt) {
  const std::int64_t now = 1'800'000'000;
  struct Case {
    const char* name;
    std::optional<std::int64_t> ok_at;
    std::optional<std::int64_t> try_at;
    bool due;
  };
  // A success holds for somewhere between 23 and 25 hours, an attempt for exactly 7200 seconds:
  // 7199 is too soon, 7200 is due. An attempt stamped in the future is ignored, and a success is
  // ignored when it lies two hours ahead but not thirty minutes. A recent attempt still blocks
  // when the success stamp is unusable, as the last case shows.
  const Case cases[] = {
      {"new installation", {}, {}, true},
      {"success 23 h ago", now - 23 * 3600, {}, false},
      {"success 25 h ago", now - 25 * 3600, {}, true},
      {"success 25 h ago, attempt 1 h ago", now - 25 * 3600, now - 3600, false},
      {"attempt 1 h 59 min ago", {}, now - 7199, false},
      {"attempt 2 h ago", {}, now - 7200, true},
      {"attempt stamped in the future", {}, now + 60, true},
      {"success 2 h in the future", now + 7200, {}, true},
      {"success 30 min in the future", now + 1800, {}, false},
      {"success 2 h ahead, attempt 1 h ago", now + 7200, now - 3600, false},
  };
  for (const auto& c : cases) {
    Persist p;
    p.geo_ok_at = c.ok_at;
    p.geo_try_at = c.try_at;
    EXPECT_EQ(rules_update_due(p, now), c.due) << c.name;
  }
}

TEST(RulesUpdate, WaitsForThreeMinutesOfConnectionAndStampsTheAttemptFirst) {
  RulesWorld w;
  // A 404 settles that the mirror is not usable; it does not make the pass fail.
  w.http.on(probe_url(), FakeHttpReply::with_status(404));
  w.connect(179s);
  w.pass();
  EXPECT_TRUE(w.http.calls().empty());
  // A pass turned away for a young connection must leave no stamp, or the attempt spacing would
  // block the next one for two hours.
  EXPECT_FALSE(w.state(*w.e).settings.geo_try_at);

  std::optional<std::int64_t> saved_try_at;
  // Reads the store while the probe is being sent, which shows that the attempt is on disk before
  // any network work and so counts even if the pass is cut short.
  w.http.on_send([&](const testing::FakeHttpCall&) { saved_try_at = load_state(*w.e->store).geo_try_at; });
  w.connect(180s);
  w.pass();
  EXPECT_EQ(saved_try_at, w.now());
  EXPECT_EQ(w.http.calls_to(probe_url()), 1u);
  EXPECT_EQ(w.log.lines().back(), "INFO rules_update 1");
  // Not again within the attempt spacing, even though the pass succeeded.
  w.pass();
  EXPECT_EQ(w.http.calls_to(probe_url()), 1u);
}

TEST(RulesUpdate, NothingWithoutAConnectionOrWhileAPassRuns) {
  RulesWorld w;
  w.pass();  // off
  w.connect(600s);
  // The connection is old enough by now, so the flag alone has to hold the pass back.
  w.rt.run(w.e->state.with([](EngineState& s) { s.update.rules_running = true; }));
  w.pass();
  EXPECT_TRUE(w.http.calls().empty());
  EXPECT_TRUE(w.controllers.client->calls().empty());
}

TEST(RulesUpdate, TheProbeReadsOnlyAZstdFrameFromA200Or206) {
  struct Case {
    const char* name;
    FakeHttpReply reply;
    bool usable;
  };
  // Status and content must both fit: the 404 and the redirect carry a valid frame and the page
  // comes with a 206, yet all three are refused. A 200 is accepted because a server may ignore the
  // range and send the whole file.
  const Case cases[] = {
      {"206 with the first 16 bytes", FakeHttpReply{206, {}, {kZstd16}, {}, {}}, true},
      {"200 with the whole file", FakeHttpReply::ok(kZstd16 + std::string(5000, 'z')), true},
      {"404", FakeHttpReply::with_status(404, kZstd16), false},
      {"206 with a page", FakeHttpReply{206, {}, {"<html>not here</html>"}, {}, {}}, false},
      {"redirect", FakeHttpReply{302, {{"Location", "https://elsewhere.test/x.mrs"}}, {kZstd16}, {}, {}}, false},
      {"empty body", FakeHttpReply{206, {}, {}, {}, {}}, false},
      {"no answer", FakeHttpReply::failure(TransportError::Timeout), false},
  };
  for (const auto& c : cases) {
    testing::FakeHttp http;
    http.on("https://m.test/rules/geosite-cn.mrs", c.reply);
    EXPECT_EQ(probe_rule_mirror(http, "https://m.test/rules/geosite-cn.mrs", true, 41002), c.usable) << c.name;
    const auto calls = http.calls();
    // One request per probe, also after a timeout or a redirect.
    ASSERT_EQ(calls.size(), 1u);
    // Byte ranges include both ends, so 0-15 asks for 16 bytes.
    EXPECT_EQ(calls[0].request.headers, (HttpHeaders{{"Range", "bytes=0-15"}}));
    EXPECT_EQ(calls[0].options.route, ProxyRoute::LocalPort);
    EXPECT_EQ(calls[0].options.port, 41002);
    EXPECT_EQ(calls[0].options.user_agent, "Morvek/1.1.4 (windows-x86_64)");
    // With redirects followed, the 302 case would be judged by whatever the other host sends.
    EXPECT_FALSE(calls[0].options.follow_redirects);
    EXPECT_EQ(calls[0].options.connect_timeout, 8s);
    EXPECT_EQ(calls[0].options.request_timeout, 15s);
  }
}

TEST(RulesUpdate, AChangedProbeMovesTheRuleSetsAndEveryProviderIsUpdated) {
  RulesWorld w;
  w.http.on(probe_url(), FakeHttpReply{206, {}, {kZstd16}, {}, {}});
  // The state says no mirror while the probe finds one, so this pass has to change the choice.
  w.connect(200s, /*mirror=*/false);
  w.pass();
  const auto s = w.state(*w.e);
  EXPECT_TRUE(s.settings.rules_mirror);
  EXPECT_EQ(s.settings.geo_ok_at, w.now());
  EXPECT_FALSE(s.update.rules_running);
  // Read from the store, as the new choice has to outlast this run.
  EXPECT_TRUE(load_state(*w.e->store).rules_mirror);
  EXPECT_EQ(w.controller_calls("PUT /configs").size(), 1u);
  // The whole list is compared, so a missing, extra or reordered rule set fails here.
  EXPECT_EQ(w.controller_calls("PUT /providers/rules/"),
            (std::vector<std::string>{"PUT /providers/rules/geosite-private", "PUT /providers/rules/geoip-private",
                                      "PUT /providers/rules/geosite-ads", "PUT /providers/rules/geosite-cn",
                                      "PUT /providers/rules/geoip-cn", "PUT /providers/rules/geosite-non-cn"}));
  EXPECT_EQ(w.log.lines().back(), "INFO rules_update 3");
}

TEST(RulesUpdate, AMatchingChoiceReloadsNothing) {
  RulesWorld w;
  w.http.on(probe_url(), FakeHttpReply{206, {}, {kZstd16}, {}, {}});
  w.connect(200s, /*mirror=*/true);
  w.pass();
  // The core already uses the mirror, so a reload would change nothing; the six rule sets are
  // still refreshed.
  EXPECT_TRUE(w.controller_calls("PUT /configs").empty());
  EXPECT_EQ(w.controller_calls("PUT /providers/rules/").size(), 6u);
}

TEST(RulesUpdate, AFailedProviderKeepsTheSuccessStampButTheRestAreSent) {
  RulesWorld w;
  w.http.on(probe_url(), FakeHttpReply{206, {}, {kZstd16}, {}, {}});
  // Makes one rule set update fail; the count of six below shows that the others are still sent.
  w.controllers.client->fail_next("rule_set");
  w.connect(200s, /*mirror=*/true);
  w.pass();
  EXPECT_EQ(w.controller_calls("PUT /providers/rules/").size(), 6u);
  const auto s = w.state(*w.e);
  EXPECT_FALSE(s.settings.geo_ok_at);
  EXPECT_TRUE(s.settings.geo_try_at);
  // The logged number is 2 for this failure on the mirror, 3 for a success on it and 1 for a
  // success without it.
  EXPECT_EQ(w.log.lines().back(), "INFO rules_update 2");
  // Tried again once the attempt spacing has passed.
  w.rt.advance(7200s);
  w.pass();
  // The fake keeps the calls of both passes: 6 + 6 = 12.
  EXPECT_EQ(w.controller_calls("PUT /providers/rules/").size(), 12u);
  EXPECT_EQ(w.state(*w.e).settings.geo_ok_at, w.now());
}

TEST(RulesUpdate, AReconnectDuringThePassRecordsNoSuccess) {
  RulesWorld w;
  w.connect(200s, /*mirror=*/false);
  // Raising the generation in the middle of the probe stands for a reconnect. This callback cannot
  // await the state lock, so it uses try_with, which takes effect only if the pass does not hold
  // the lock while it waits for the network.
  w.http.on_send([&](const testing::FakeHttpCall&) {
    w.e->state.try_with([](EngineState& s) { ++s.connection.generation; });
  });
  w.pass();
  const auto s = w.state(*w.e);
  EXPECT_FALSE(s.settings.geo_ok_at);
  EXPECT_FALSE(s.update.rules_running);
  EXPECT_EQ(w.log.lines().back(), "INFO rules_update 1");
}

TEST(RulesUpdate, APassThatThrowsRunsAgainWhenNextDue) {
  RulesWorld w;
  w.http.on(probe_url(), FakeHttpReply::with_status(404));
  w.connect(180s);
  // The exception comes from a rule set update, so the attempt is stamped and the probe sent
  // before the pass breaks off.
  w.controllers.client->throw_next("rule_set");
  EXPECT_THROW(w.pass(), std::runtime_error);
  // Lets work left queued by the failed pass finish before the flag is read. A flag left set would
  // turn away every later pass.
  w.rt.run_until_idle();
  EXPECT_FALSE(w.state(*w.e).update.rules_running);
  EXPECT_FALSE(w.state(*w.e).settings.geo_ok_at);
  w.rt.advance(7200s);
  w.pass();
  // One probe from the broken pass and one from the retry.
  EXPECT_EQ(w.http.calls().size(), 2u);
  EXPECT_EQ(w.state(*w.e).settings.geo_ok_at, w.now());
}

}  // namespace
}  // namespace tovan::app
