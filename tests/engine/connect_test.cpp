// The connect flow, the stop, the subscription fetch and the node-list push
// in virtual time against the engine's fakes.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/engine_world.hpp"
#include "tovan/app/connect/connect.hpp"
#include "tovan/app/store/sub_cache.hpp"
#include "tovan/core/provider.hpp"
#include "tovan/core/subid.hpp"

namespace tovan::app {
namespace {

using namespace std::chrono_literals;
using testing::EngineWorld;
using testing::FakeHttpReply;

// One ID serves three purposes here: the saved ID, the source of the subscription address and,
// hashed, the key of the cached list.
const std::string kA = "0123456789abcdef";
// Two nodes, which is where the 2 in "fetch_ok 2" and "cache_used 2" comes from.
const std::string kBody = "vless://u@a.example:443#one\nvless://u@b.example:443#two\n";

// An engine ready to connect: ConnectFlow does the real work while the line and view steps only
// record. Tests alter the state, the fakes or the served reply after construction and then call
// connect(), which returns when the run has ended.
struct ConnectFixture {
  EngineWorld w;
  // Built from w, so w has to stay declared before it.
  std::shared_ptr<Engine> e = w.build();
  // "state|stage" at every view push, repeats folded.
  std::vector<std::string> pushes;

  std::vector<FinderMode> optimise_modes;  // post-connect passes

  // Replaces the optimise pass with a note of its mode, so a connect ends without testing lines
  // and the test can tell which kind of pass was asked for.
  struct ModeRecording : testing::TestLineTaskSteps {
    explicit ModeRecording(std::vector<FinderMode>& modes) : modes(modes) {}
    asio::awaitable<void> optimise_pass(Engine&, std::uint64_t, FinderMode mode) override {
      modes.push_back(mode);
      co_return;
    }
    // A reference into the fixture, as in StateView below; a copied or moved fixture would leave
    // the engine's steps writing to the old one's vectors.
    std::vector<FinderMode>& modes;
  };
  struct StateView : testing::TestViewSteps {
    explicit StateView(std::vector<std::string>& pushes) : pushes(pushes) {}
    asio::awaitable<void> emit_view(Engine& en) override {
      // Reads state and stage in one go under the lock, so the pair belongs together. Without a
      // stage the text ends at the bar, as in "connected|".
      auto seen = co_await en.state.with([](EngineState& s) {
        return std::string(conn_state_name(s.connection.state)) + "|" +
               (s.connection.stage ? std::string(connect_stage_text(*s.connection.stage)) : "");
      });
      // Compares with the last entry only, so a state that comes back later is recorded again.
      if (pushes.empty() || pushes.back() != seen) pushes.push_back(seen);
    }
    std::vector<std::string>& pushes;
  };

  ConnectFixture() {
    e->steps.connection = std::make_shared<ConnectFlow>();
    e->steps.lines = std::make_shared<ModeRecording>(optimise_modes);
    e->steps.view = std::make_shared<StateView>(pushes);
    // Meets the conditions run_connect checks before it starts: an active ID, accepted rules and
    // the wish to be on. Tests for refusals take one of them away.
    edit([](EngineState& s) {
      s.saved.ids = {kA};
      s.saved.active = 0;
      s.settings.accepted_rules_version = 1;
      s.connection.wanted_on = true;
    });
    // 1 + 2 = 3 of 1000 used and no expiry, so this reply never locks the subscription.
    serve(FakeHttpReply::ok(kBody, {{"subscription-userinfo", "upload=1; download=2; total=1000"}}));
  }

  // Calling it again for the same address replaces the earlier reply; the failure tests rely on
  // that to override the constructor's one.
  void serve(FakeHttpReply reply) { w.http.on(subscription_url(kA), std::move(reply)); }

  template <class F>
  void edit(F f) {
    // f runs while the state lock is held, so it must not wait for that lock itself.
    w.rt.run(e->state.with([&](EngineState& s) { f(s); }));
  }
  EngineState state() { return w.state(*e); }
  void connect() { w.rt.run(run_connect(*e)); }
  // Names of the requests sent to the helper, in order: "call start" becomes "start". Pings are
  // left out because their number says nothing about what the flow did, and entries that are not
  // calls are skipped too.
  std::vector<std::string> helper_ops() {
    std::vector<std::string> ops;
    for (const auto& c : w.helper.calls()) {
      if (c.rfind("call ", 0) == 0 && c != "call ping") ops.push_back(c.substr(5));
    }
    return ops;
  }
  // Matches whole lines, level included; part of a line is not enough.
  bool logged(const std::string& line) {
    for (const auto& l : w.log.lines()) {
      if (l == line) return true;
    }
    return false;
  }
};

TEST(RunConnect, FromOffToConnectedThroughEveryStage) {
  ConnectFixture f;
  f.connect();
  // Without a stopped helper there is no stage for starting it, so two stages come before
  // connected.
  EXPECT_EQ(f.pushes, (std::vector<std::string>{"connecting|正在验证服务 ID", "connecting|正在准备连接",
                                                "connected|"}));
  const EngineState s = f.state();
  EXPECT_EQ(s.connection.state, ConnState::Connected);
  ASSERT_TRUE(s.connection.controller);
  ASSERT_TRUE(s.connection.running);
  EXPECT_EQ(s.connection.running->controller_addr, "127.0.0.1:41001");
  EXPECT_EQ(s.connection.running->direct_port, 41002);
  EXPECT_EQ(s.connection.running->mixed_port, 17890);
  EXPECT_TRUE(s.connection.running->tun);
  EXPECT_EQ(s.connection.running->secret.size(), 32u);
  // The first start moves the counter from 0 to 1; StopCore below follows it further.
  EXPECT_EQ(s.connection.generation, 1u);
  EXPECT_EQ(s.lines.selector.current(), s.lines.names.front());
  EXPECT_FALSE(s.connection.stage);
  EXPECT_FALSE(s.connection.last_error);
  EXPECT_TRUE(s.subscription.node_list_fresh);
  EXPECT_EQ(f.helper_ops(), (std::vector<std::string>{"start"}));
  // The system proxy must point at the mixed port the core was given, the same 17890 as in
  // running.
  EXPECT_EQ(f.w.system_proxy.calls(), (std::vector<std::string>{"set 17890"}));
  ASSERT_EQ(f.w.controllers.starts().size(), 1u);
  // The controller client has to use the very address and secret kept in running, or its requests
  // would not reach this core.
  EXPECT_EQ(f.w.controllers.starts()[0], std::make_pair(s.connection.running->controller_addr, s.connection.running->secret));
  EXPECT_TRUE(f.logged("INFO fetch_ok 2"));
  EXPECT_TRUE(f.logged("INFO connected"));
  EXPECT_EQ(f.optimise_modes, std::vector<FinderMode>{FinderMode::Initial});  // the post-connect pass, fresh list: no refresh
  // The protected copy is there for the next start.
  EXPECT_TRUE(load_sub_cache(f.w.data_protection, f.e->data_folder(), sha256_hex(kA)));

  // The start request carries the configuration and the node file of this list.
  auto requests = f.w.helper.requests();
  // Points into the local requests vector, which therefore has to live until the last check.
  const request::Start* start = nullptr;
  for (const auto& r : requests) {
    // Keeps going to the end, so the latest start request wins if there are several.
    if (auto* p = std::get_if<request::Start>(&r)) start = p;
  }
  ASSERT_TRUE(start);
  EXPECT_EQ(start->provider, build_provider_file(s.subscription.fetched->nodes));
  // The core learns its control address and secret from this text. If they differed from those in
  // running, the client could not talk to it.
  EXPECT_NE(start->config.find("127.0.0.1:41001"), std::string::npos);
  EXPECT_NE(start->config.find(s.connection.running->secret), std::string::npos);
}

TEST(RunConnect, SubscriptionFailures) {
  {
    ConnectFixture f;
    // A network failure may pass, so the run ends in Retrying with a retry time set and the wish
    // to be on untouched.
    f.serve(FakeHttpReply::failure(TransportError::Timeout));
    f.connect();
    const EngineState s = f.state();
    EXPECT_EQ(s.connection.state, ConnState::Retrying);
    ASSERT_TRUE(s.connection.last_error);
    EXPECT_EQ(s.connection.last_error->kind, ConnFailure::SubNetwork);
    EXPECT_FALSE(s.connection.stage);
    EXPECT_TRUE(s.connection.retry_at);
    EXPECT_TRUE(f.logged("INFO fetch_net"));
    // The subscription is checked before the helper is used, so a failed fetch leaves no request
    // there.
    EXPECT_TRUE(f.helper_ops().empty());
  }
  {
    ConnectFixture f;
    // A 404 means the ID is no longer valid. Trying again would not help, so the switch goes off
    // and a notice tells the user.
    f.serve(FakeHttpReply::with_status(404, "gone"));
    f.connect();
    const EngineState s = f.state();
    EXPECT_EQ(s.connection.state, ConnState::Off);
    EXPECT_EQ(s.connection.notice, "服务 ID 已失效，请重新输入");
    EXPECT_FALSE(s.connection.wanted_on);
    EXPECT_FALSE(s.connection.stage);
    EXPECT_EQ(s.saved.ids, std::vector<std::string>{kA});  // the ID stays saved
    EXPECT_TRUE(f.logged("INFO fetch_invalid"));
    // The stop restores the proxy even though this run never set it.
    EXPECT_EQ(f.w.system_proxy.calls(), (std::vector<std::string>{"restore"}));
  }
}

TEST(RunConnect, LockedSubscriptionsStopAndLock) {
  struct Case {
    const char* header;
    ConnState state;
  };
  // In the first case 500 + 500 reaches the total of 1000. In the second the traffic is far below
  // it, but expire=1000 is a Unix time long past.
  const Case cases[] = {
      {"upload=500; download=500; total=1000", ConnState::LockedTraffic},
      {"upload=1; download=1; total=1000; expire=1000", ConnState::LockedExpired},
  };
  for (const auto& c : cases) {
    ConnectFixture f;
    f.serve(FakeHttpReply::ok(kBody, {{"subscription-userinfo", c.header}}));
    f.connect();
    EXPECT_EQ(f.state().connection.state, c.state);
    // The lock is found before the core is started, so there is nothing to stop at the helper.
    EXPECT_TRUE(f.helper_ops().empty());
    EXPECT_EQ(f.w.system_proxy.calls(), (std::vector<std::string>{"restore"}));
  }
}

TEST(RunConnect, HelperNotUsable) {
  struct Case {
    HelperServiceState service;
    // Matters only for the stopped service; one that is not installed ends the run before a start
    // is tried.
    bool start_ok;
    std::vector<std::string> pushes;
    const char* log;
  };
  const Case cases[] = {
      {HelperServiceState::NotInstalled, true, {"connecting|正在验证服务 ID", "off|"}, "ERROR helper: not_installed"},
      {HelperServiceState::Stopped, false,
       {"connecting|正在验证服务 ID", "connecting|正在启动后台服务", "off|"}, "ERROR helper: stopped"},
  };
  for (const auto& c : cases) {
    ConnectFixture f;
    // Service state and start result are read during the run, so both are set before connect().
    f.w.helper.set_service_state(c.service);
    f.w.helper.set_start_result(c.start_ok);
    f.connect();
    EXPECT_EQ(f.state().connection.state, ConnState::Off);
    EXPECT_FALSE(f.state().connection.stage);
    EXPECT_TRUE(f.logged("INFO helper_missing"));
    EXPECT_TRUE(f.logged(c.log));
    EXPECT_EQ(f.pushes.front(), c.pushes.front());
    EXPECT_EQ(f.pushes.back(), c.pushes.back());
    EXPECT_TRUE(f.helper_ops().empty());
  }
  // A stopped helper that starts: the helper stage, then on to the core.
  ConnectFixture f;
  f.w.helper.set_service_state(HelperServiceState::Stopped);
  f.connect();
  EXPECT_EQ(f.pushes, (std::vector<std::string>{"connecting|正在验证服务 ID", "connecting|正在启动后台服务",
                                                "connecting|正在准备连接", "connected|"}));
}

TEST(RunConnect, CoreStartFailuresRecordTheErrorAndRetry) {
  struct Case {
    const char* what;
    std::function<void(ConnectFixture&)> arrange;
    const char* log;
    // Stop requests expected. Only a core that was started and then failed to answer has to be
    // stopped again; in the other cases none is running.
    int stops;
  };
  const Case cases[] = {
      {"no local port", [](ConnectFixture& f) { f.w.local_ports.clear(); },
       "ERROR core start: no local port", 0},
      {"start refused",
       [](ConnectFixture& f) {
         // Scripts the refusal at the moment the start request arrives. Scripted earlier, the
         // reply would be used up by whichever helper call came first, such as a ping.
         f.w.helper.on_call([&f](const Request& r) {
           if (std::holds_alternative<request::Start>(r))
             f.w.helper.script({Response{false, std::string("config rejected"), kHelperProto, std::nullopt, false}});
         });
       },
       "ERROR core start: config rejected", 0},
      {"core never answers /version", [](ConnectFixture& f) { f.w.controllers.client->fail_next("version", 30); },
       "ERROR core start: core did not come up", 1},
      {"no subscription at all",
       [](ConnectFixture& f) { f.edit([](EngineState& s) { s.saved.active.reset(); }); },
       "ERROR core start: no subscription", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectFixture f;
    // Has to come after the fixture's constructor, whose defaults it overrides, and before the
    // run.
    c.arrange(f);
    f.connect();
    const EngineState s = f.state();
    EXPECT_EQ(s.connection.state, ConnState::Retrying);
    // A fatal check, because the next line dereferences last_error.
    ASSERT_TRUE(s.connection.last_error);
    EXPECT_EQ(s.connection.last_error->kind, ConnFailure::CoreStart);
    EXPECT_FALSE(s.connection.stage);
    // A failed start must leave no controller behind, or the next run could take it for a running
    // core.
    EXPECT_FALSE(s.connection.controller);
    EXPECT_TRUE(f.logged(c.log));
    EXPECT_TRUE(f.logged("INFO core_start_fail"));
    const auto ops = f.helper_ops();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "stop"), c.stops);
    // The proxy is pointed at the core only once that is up; a failed start must not send the
    // user's traffic to a dead port.
    EXPECT_FALSE(f.w.system_proxy.pointing_at_core());
  }
}

TEST(RunConnect, ThirdCoreDeathHaltsRetries) {
  ConnectFixture f;
  // Each run asks for the version up to 30 times, so 1000 failures outlast all three runs and no
  // core ever comes up.
  f.w.controllers.client->fail_next("version", 1000);
  f.connect();
  f.connect();
  // Two deaths are still below the limit, so the engine goes on retrying.
  EXPECT_EQ(f.state().connection.state, ConnState::Retrying);
  f.connect();
  const EngineState s = f.state();
  // The third death sets a flag that also makes later runs refuse, as
  // RefusesWhileLockedUnwishedOrWithoutConsent shows.
  EXPECT_TRUE(s.connection.retries_halted);
  EXPECT_EQ(s.connection.state, ConnState::Off);
  EXPECT_TRUE(f.logged("ERROR core: died 3 times within 5 minutes; automatic retries stopped"));
}

TEST(RunConnect, CoreWaitsAtTheirLimits) {
  {
    // The 30th /version attempt still counts.
    ConnectFixture f;
    // Together with the case of 30 failures above this fixes the limit: 29 failures leave one
    // attempt, 30 leave none.
    f.w.controllers.client->fail_next("version", 29);
    f.connect();
    EXPECT_EQ(f.state().connection.state, ConnState::Connected);
  }
  {
    // A group that never fills: ten asks, then connected anyway.
    ConnectFixture f;
    f.w.controllers.client->set_group(G{});
    // The clock is virtual, so the waiting time can be compared exactly.
    const auto t0 = f.w.rt.time.monotonic();
    f.connect();
    EXPECT_EQ(f.state().connection.state, ConnState::Connected);
    int asks = 0;
    // The comparison counts as 1 or 0, so this adds up the matching calls.
    for (const auto& c : f.w.controllers.client->calls()) asks += c == "GET /proxies/TOVAN";
    EXPECT_EQ(asks, 10);
    // Ten asks have nine pauses between them, 9 * 300 ms = 2.7 s; there is none after the last
    // ask, and no other step of the run takes virtual time.
    EXPECT_EQ(f.w.rt.time.monotonic() - t0, 9 * 300ms);
  }
  {
    // The system proxy refusing does not stop the connection.
    ConnectFixture f;
    f.w.system_proxy.fail_set("registry says no");
    f.connect();
    EXPECT_EQ(f.state().connection.state, ConnState::Connected);
    // The refusal is logged as an error but changes nothing in the connection state.
    EXPECT_TRUE(f.logged("ERROR system proxy: registry says no"));
  }
}

TEST(RunConnect, RunningCoreWithALineOnlyMarksConnected) {
  ConnectFixture f;
  f.connect();
  const auto ops = f.helper_ops().size();
  // Changes the state alone. The controller, the running core and its chosen line stay, which is
  // what lets the next run take the short way.
  f.edit([](EngineState& s) { s.connection.state = ConnState::Retrying; });
  const auto starts = f.w.controllers.starts().size();
  const auto proxy_calls = f.w.system_proxy.calls().size();
  f.connect();
  EXPECT_EQ(f.state().connection.state, ConnState::Connected);
  EXPECT_EQ(f.optimise_modes, (std::vector<FinderMode>{FinderMode::Initial, FinderMode::InitialGap}));  // the second resumed a retry
  // Compared with the counts taken before the second run: no new controller, proxy call or helper
  // request.
  EXPECT_EQ(f.w.controllers.starts().size(), starts);
  EXPECT_EQ(f.w.system_proxy.calls().size(), proxy_calls);
  EXPECT_EQ(f.helper_ops().size(), ops);
}

TEST(RunConnect, RefusesWhileLockedUnwishedOrWithoutConsent) {
  struct Case {
    std::function<void(EngineState&)> arrange;
  };
  // One condition is broken per case, while the fixture meets the others: rules not accepted,
  // switch off, retries halted, subscription locked.
  const Case cases[] = {
      {[](EngineState& s) { s.settings.accepted_rules_version = 0; }},
      {[](EngineState& s) { s.connection.wanted_on = false; }},
      {[](EngineState& s) { s.connection.retries_halted = true; }},
      {[](EngineState& s) { s.connection.state = ConnState::LockedExpired; }},
  };
  for (const auto& c : cases) {
    ConnectFixture f;
    f.edit(c.arrange);
    f.connect();
    // The refusal comes before the first step, so not even the subscription is asked for.
    EXPECT_EQ(f.w.http.calls().size(), 0u);
    EXPECT_TRUE(f.helper_ops().empty());
  }
}

TEST(RunConnect, CachedListConnectsWithoutAFetch) {
  ConnectFixture f;
  // Parses the same body as a real reply would be, so the cache holds a list of the form the flow
  // expects.
  auto fetched = read_subscription_response(200, {}, kBody, unix_now_secs(f.w.rt.time));
  ASSERT_TRUE(fetched);
  // Stored under the hash of the ID, the key run_connect looks up, and dated a minute back. It
  // must be there before connect().
  save_sub_cache(f.w.data_protection, f.e->data_folder(), sha256_hex(kA),
                 SubCache{*fetched, unix_now_secs(f.w.rt.time) - 60});
  f.connect();
  EXPECT_EQ(f.state().connection.state, ConnState::Connected);
  // A list from the cache counts as not fresh, even though the connection is up.
  EXPECT_FALSE(f.state().subscription.node_list_fresh);
  EXPECT_EQ(f.w.http.calls_to(subscription_url(kA)), 0u);
  EXPECT_TRUE(f.logged("INFO cache_used 2"));
}

TEST(StopCore, RestoresTheProxyAndStopsOnlyOurCore) {
  ConnectFixture f;
  // Nothing runs: the proxy is restored all the same, no stop request.
  f.w.rt.run(stop_core(*f.e));
  EXPECT_EQ(f.w.system_proxy.calls(), (std::vector<std::string>{"restore"}));
  EXPECT_TRUE(f.helper_ops().empty());
  EXPECT_EQ(f.state().connection.generation, 1u);

  // A start after a stop on the same engine, to follow the counter through both.
  f.connect();
  f.w.rt.run(stop_core(*f.e));
  const EngineState s = f.state();
  EXPECT_FALSE(s.connection.controller);
  EXPECT_FALSE(s.connection.running);
  // The chosen line belongs to the core that is gone, so it is cleared with it.
  EXPECT_FALSE(s.lines.selector.current());
  // Starts and stops both count: the idle stop made it 1, the connect 2 and this stop 3.
  EXPECT_EQ(s.connection.generation, 3u);
  EXPECT_EQ(f.helper_ops(), (std::vector<std::string>{"start", "stop"}));
  EXPECT_FALSE(f.w.system_proxy.pointing_at_core());
  EXPECT_EQ(s.connection.state, ConnState::Connected);  // the caller sets the state
}

TEST(SwitchConnection, OnAndOff) {
  ConnectFixture f;
  // Leftovers of earlier failures: turning the switch on by hand has to begin with an empty list
  // of deaths, or old ones would count towards the limit of three.
  f.edit([](EngineState& s) {
    s.connection.wanted_on = false;
    s.connection.last_error = LastError{ConnFailure::NoLine, WallTime{}};
    s.connection.core_deaths = {1, 2};
  });
  f.w.rt.run(switch_connection(*f.e, true));
  EXPECT_EQ(f.state().connection.state, ConnState::Connected);
  EXPECT_TRUE(f.state().connection.core_deaths.empty());
  f.w.rt.run(switch_connection(*f.e, false));
  const EngineState s = f.state();
  EXPECT_EQ(s.connection.state, ConnState::Off);
  EXPECT_FALSE(s.connection.wanted_on);
  EXPECT_FALSE(s.connection.controller);
  EXPECT_EQ(f.helper_ops(), (std::vector<std::string>{"start", "stop"}));
  EXPECT_FALSE(f.w.system_proxy.pointing_at_core());
  // The operation lock must be free afterwards, or the next switch would wait for it forever.
  EXPECT_FALSE(f.e->op_lock.is_locked());

  // While locked, neither way does anything, not even a push.
  ConnectFixture g;
  g.edit([](EngineState& s) { s.connection.state = ConnState::LockedTraffic; });
  g.w.rt.run(switch_connection(*g.e, true));
  g.w.rt.run(switch_connection(*g.e, false));
  EXPECT_TRUE(g.pushes.empty());
  EXPECT_TRUE(g.w.system_proxy.calls().empty());
}

TEST(NodePush, LockRules) {
  // The time of the fetch in Unix seconds. The expiry is compared with t plus the elapsed seconds.
  const std::int64_t t = 1'000'000;
  struct Case {
    const char* what;
    std::optional<UserInfo> info;
    std::int64_t elapsed;
    // Empty when the subscription stays usable.
    std::optional<ConnState> lock;
  };
  // Traffic locks at upload + download >= total, so 4 + 6 of 10 locks. In the saturating case
  // plain 64-bit addition would wrap to 4, below 10, and miss the lock. Expiry locks once t +
  // elapsed reaches it: with 5 seconds elapsed t + 5 locks and t + 6 does not. Values marked
  // unreadable and an expiry below zero never lock.
  const Case cases[] = {
      {"no info", std::nullopt, 0, std::nullopt},
      {"total 0: only expiry can lock", UserInfo{9, 9, 0, 0, 0}, 0, std::nullopt},
      {"used equals total", UserInfo{4, 6, 10, 0, 0}, 0, ConnState::LockedTraffic},
      {"unreadable total", UserInfo{4, 6, 10, 0, UserInfo::kTotalUnknown}, 0, std::nullopt},
      {"saturating sum", UserInfo{~0ull, 5, 10, 0, 0}, 0, ConnState::LockedTraffic},
      {"expiry exactly reached", UserInfo{0, 0, 0, t + 5, 0}, 5, ConnState::LockedExpired},
      {"expiry a second ahead", UserInfo{0, 0, 0, t + 6, 0}, 5, std::nullopt},
      {"negative expiry", UserInfo{0, 0, 0, -5, 0}, 0, std::nullopt},
      {"unreadable expiry", UserInfo{0, 0, 0, t, UserInfo::kExpireUnknown}, 0, std::nullopt},
      {"both: traffic first", UserInfo{5, 5, 10, t, 0}, 0, ConnState::LockedTraffic},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subscription_lock(Fetched{{}, c.info, t, std::nullopt}, c.elapsed), c.lock) << c.what;
  }
}

TEST(NodePush, ChangedListReachesTheRunningCore) {
  ConnectFixture f;
  f.connect();
  // Copies the name, because state() returns a temporary that is gone after this line.
  const std::string old_current = *f.state().lines.selector.current();
  // One node that the running list lacks, so the line in use disappears with the change.
  auto fresh = read_subscription_response(200, {}, "vless://u@c.example:443#three\n", 0);
  ASSERT_TRUE(fresh);
  auto lock = f.w.rt.run(push_node_provider(*f.e, *fresh, f.w.rt.time.monotonic()));
  // This reply carried no traffic or expiry figures, so there is nothing to lock on.
  EXPECT_FALSE(lock);
  const EngineState s = f.state();
  EXPECT_EQ(s.lines.names, std::vector<std::string>{proxy_id(fresh->nodes[0])});
  // The line in use is marked as gone; names already holds just the new list.
  EXPECT_TRUE(s.lines.current_gone);
  EXPECT_NE(s.lines.names.front(), old_current);
  // The helper writes the node file first; the controller is then told to reload it, its last call
  // below.
  EXPECT_EQ(f.helper_ops(), (std::vector<std::string>{"start", "write_provider"}));
  auto calls = f.w.controllers.client->calls();
  EXPECT_EQ(calls.back(), "PUT /providers/proxies/tovan");

  // The helper refusing the file: no reload.
  f.w.helper.script({Response{false, std::string("disk"), kHelperProto, std::nullopt, false}});
  f.w.rt.run(push_node_provider(*f.e, *fresh, f.w.rt.time.monotonic()));
  // Reloading after a refused write would only read the old file again, so the number of
  // controller calls stays.
  EXPECT_EQ(f.w.controllers.client->calls().size(), calls.size());
}

TEST(FetchSubscription, ServerClockOffset) {
  struct Case {
    std::int64_t ahead;
    std::int64_t offset;
  };
  // Differences below 30 seconds either way count as no offset, so 29 gives 0 and 30 gives 30; the
  // negative pair checks the same edge for a server that is behind.
  for (const Case c : {Case{29, 0}, Case{30, 30}, Case{-29, 0}, Case{-30, -30}}) {
    ConnectFixture f;
    const std::int64_t now = unix_now_secs(f.w.rt.time);
    char date[64];
    // Based on the virtual clock, so the Date header is exactly c.ahead seconds off.
    std::time_t t = now + c.ahead;
    // The form HTTP uses for dates, in GMT. Day and month names follow the C locale, which is
    // English unless a program changes it.
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&t));
    f.serve(FakeHttpReply::ok(kBody, {{"Date", date}}));
    auto got = f.w.rt.run(fetch_subscription(*f.e, kA));
    ASSERT_TRUE(got);
    EXPECT_EQ(f.state().report.clock_offset, c.offset) << c.ahead;
  }
}

TEST(CheckAndApply, NoActiveIdFetchesNothing) {
  ConnectFixture f;
  f.edit([](EngineState& s) { s.saved.active.reset(); });
  // Having no ID is no reason to stop: the outcome is GoOn, and the core start later reports the
  // missing subscription.
  EXPECT_EQ(f.w.rt.run(check_and_apply_subscription(*f.e)), SubscriptionOutcome::GoOn);
  EXPECT_EQ(f.w.http.calls().size(), 0u);
}

TEST(ServiceIdAt, IndexAndActive) {
  ConnectFixture f;
  // No index means the active ID. Index 1 lies past the single saved ID and gives nothing instead
  // of failing.
  EXPECT_EQ(f.w.rt.run(service_id_at(*f.e, std::nullopt)), kA);
  EXPECT_EQ(f.w.rt.run(service_id_at(*f.e, 0)), kA);
  EXPECT_EQ(f.w.rt.run(service_id_at(*f.e, 1)), std::nullopt);
}

}  // namespace
}  // namespace tovan::app
