// The supervisor pass, the subscription refresh, the helper watchdog and the
// resume after sleep, as scenarios in virtual time on a connected engine.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <utility>

#include "../support/fake_interfaces.hpp"
#include "../support/fake_neighbours.hpp"
#include "../support/fake_view_feeds.hpp"
#include "supervision_world.hpp"
#include "tovan/app/engine/finder.hpp"
#include "tovan/app/engine/line_watch.hpp"
#include "tovan/app/engine/retry.hpp"
#include "tovan/app/net/interface_network_source.hpp"
#include "tovan/app/view/build_view.hpp"
#include "tovan/core/digest.hpp"
#include "tovan/platform/credential_store.hpp"

namespace tovan::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeHelperClient;

// Counts only requests for the active ID's subscription, so other transfers do not disturb the
// sums. Each comparison adds 0 or 1.
int fetches(SupervisionWorld& f) {
  int n = 0;
  for (const auto& c : f.w.http.calls()) n += c.request.url == subscription_url(kServiceId);
  return n;
}

TEST(Supervisor, ConnectionComingUpFetchesAnnouncementsThroughTheTunnel) {
  SupervisionWorld f;
  // Records what the engine asks for instead of fetching it, which lets the test check both the
  // number of requests and their delays.
  struct Content : testing::TestContentSteps {
    void refresh_contacts_if_due(Engine&) override { ++contacts; }
    void request_announcements_fetch(Engine&, std::chrono::seconds d) override { asked.push_back(d); }
    int contacts = 0;
    std::vector<std::chrono::seconds> asked;
  };
  auto content = std::make_shared<Content>();
  f.e->steps.content = content;
  const auto& asked = content->asked;
  const int& contacts = content->contacts;
  // Runs before the first connect, so it may ask for contacts but has no tunnel for announcements.
  f.pass();
  EXPECT_TRUE(asked.empty());
  f.connect();
  f.run_for(10s);
  // Two passes ran after the connect, yet there is one request: it belongs to the connection
  // coming up, not to its being up.
  EXPECT_EQ(asked, std::vector<std::chrono::seconds>{0s});
  EXPECT_EQ(f.logged("INFO announcements: connected, fetching through the tunnel"), 1);
  // One pass before the connect and two in the 10 s after it.
  EXPECT_EQ(contacts, 3);  // every pass that held the operation lock
}

TEST(Supervisor, BusyOperationLockSkipsThePass) {
  SupervisionWorld f;
  f.connect();
  f.w.helper.set_default_reply(FakeHelperClient::ok(false));  // the core is gone
  // Stays in scope to the end of the test, so the pass below finds the lock taken.
  auto held = f.e->op_lock.try_lock();
  const auto calls = f.w.helper.calls().size();
  f.w.rt.advance(20s);
  f.pass();
  // Without a new helper call the pass cannot learn that the core is gone, so no death is logged
  // either.
  EXPECT_EQ(f.w.helper.calls().size(), calls);
  EXPECT_EQ(f.logged("INFO core_died"), 0);
}

// As after a start whose credential store read failed.
void lose_saved_list(SupervisionWorld& f) {
  // active is an index into ids, so the two are cleared together. The unreadable flag tells this
  // state from a list that is really empty.
  f.edit([](EngineState& s) {
    s.saved.ids.clear();
    s.saved.active.reset();
    s.saved.unreadable = true;
  });
}

// The saved list could not be read at start: a pass tries again every 30 s,
// even while the operation lock is busy for the rest of the pass, and once
// the list reads again it is shown and its active ID connected.
TEST(Supervisor, UnreadableSavedListIsReloadedEvery30SecondsThenConnects) {
  SupervisionWorld f;
  lose_saved_list(f);
  f.w.credentials.read_error = platform::CredentialError::NoStorageAccess;
  // Counted from here, because building the world may have read the store already.
  const int reads = f.w.credentials.reads;
  // The first attempt comes with the first pass, at 0 s. The next is due at 30 s, so the passes
  // from 5 s to 25 s must not read.
  f.pass();
  EXPECT_EQ(f.w.credentials.reads, reads + 1);
  f.run_for(25s);
  EXPECT_EQ(f.w.credentials.reads, reads + 1) << "less than 30 s after the last attempt";
  {
    auto held = f.e->op_lock.try_lock();
    // This is the pass at 30 s, when the reload is due but the lock is taken.
    f.run_for(5s);
    EXPECT_EQ(f.w.credentials.reads, reads + 1) << "a busy operation lock skips the reload";
  }
  // Brings the clock to 55 s, only 25 s after the skipped attempt. The next one falls due at 60 s,
  // in the run_for(5s) further down.
  f.run_for(25s);
  EXPECT_EQ(f.w.credentials.reads, reads + 1) << "the skipped attempt still counts as the last one";

  // The store has to answer again before the pass at 60 s, which is the one that reloads.
  f.w.credentials.read_error.reset();
  ASSERT_TRUE(platform::CredentialEntry(f.w.credentials, "Tovan", "subscriptions")
                  .set_password(R"({"ids":["0123456789abcdef"],"active":0})"));
  const int views = f.w.views;
  f.run_for(5s);
  const EngineState s = f.state();
  EXPECT_FALSE(s.saved.unreadable);
  EXPECT_EQ(s.saved.ids, std::vector<std::string>{kServiceId});
  // The world wants the connection on and the stored index 0 names a known ID, so the same pass
  // goes on to connect.
  EXPECT_EQ(s.connection.state, ConnState::Connected);
  EXPECT_GT(f.w.views, views);
  const int reloaded = f.w.credentials.reads;
  f.run_for(60s);
  EXPECT_EQ(f.w.credentials.reads, reloaded) << "a readable list is not read again";
  f.check_invariants();
}

TEST(Supervisor, ReloadedSavedListWithoutAnActiveIdOnlyShowsIt) {
  SupervisionWorld f;
  lose_saved_list(f);
  // The stored text has no "active" key, which loads as no active ID. Nothing makes the store fail
  // here, so the first pass already reads it.
  ASSERT_TRUE(platform::CredentialEntry(f.w.credentials, "Tovan", "subscriptions")
                  .set_password(R"({"ids":["0123456789abcdef"]})"));
  const int views = f.w.views;
  f.pass();
  const EngineState s = f.state();
  EXPECT_FALSE(s.saved.unreadable);
  EXPECT_EQ(s.saved.ids, std::vector<std::string>{kServiceId});
  EXPECT_FALSE(s.saved.active);
  EXPECT_EQ(s.connection.state, ConnState::Off);
  EXPECT_GT(f.w.views, views);
  // With no active ID there is nothing to fetch or connect, although the world wants the
  // connection on.
  EXPECT_EQ(fetches(f), 0);
}

// Restart, back-off, halt after three deaths in five minutes; ten minutes
// connected forget the deaths.
TEST(Supervisor, CoreDeathsRestartBackOffAndHalt) {
  SupervisionWorld f;
  f.connect();
  // The helper now answers that the core is not running, which the next pass counts as a death.
  f.w.helper.set_default_reply(FakeHelperClient::ok(false));
  f.pass();
  EXPECT_EQ(f.logged("INFO core_died"), 1);
  EXPECT_EQ(f.state().connection.state, ConnState::Connected) << "restarted at once";
  EXPECT_EQ(f.state().connection.core_deaths.size(), 1u);
  EXPECT_EQ(f.state().connection.generation, 3u);  // connect, death, reconnect

  // Has to be turned back before time moves on, or each further pass would find another death.
  f.w.helper.set_default_reply(FakeHelperClient::ok(true));
  // 595 s is 119 passes, just short of the ten minutes. The 5 s that follow complete 600 s, and
  // the death is forgotten.
  f.run_for(595s);
  EXPECT_EQ(f.state().connection.core_deaths.size(), 1u);
  f.run_for(5s);
  EXPECT_TRUE(f.state().connection.core_deaths.empty());

  // The next death finds a core that will not come up: counted, and the
  // retry waits 2 s, then 4 s.
  f.w.helper.set_default_reply(FakeHelperClient::ok(false));
  // Far more failures than the test uses up, so no attempt below can succeed.
  f.core().fail_next("version", 1000);
  f.pass();
  EXPECT_EQ(f.state().connection.state, ConnState::Retrying);
  // The list was empty before this pass, which adds two entries: the death it found and the
  // restart that failed.
  EXPECT_EQ(f.state().connection.core_deaths.size(), 2u);
  // The 2 s wait is already running; this is the length of the one after it.
  EXPECT_EQ(f.state().connection.retry_backoff, 4000ms);
  EXPECT_FALSE(f.state().connection.retries_halted);

  // The retry was due after 2 s and runs in the pass at 5 s. Its failure is the third within five
  // minutes, so the engine stops trying.
  f.run_for(5s);
  const EngineState s = f.state();
  EXPECT_TRUE(s.connection.retries_halted);
  EXPECT_EQ(s.connection.state, ConnState::Off);
  EXPECT_FALSE(s.connection.controller);
  EXPECT_FALSE(f.w.system_proxy.pointing_at_core());
  f.check_invariants();
}

// Builds a sample in which two connections have sent `upload` bytes and received none. The ids
// stay the same from call to call, so successive samples can be compared.
Snapshot stalled_at(std::uint64_t upload) {
  std::vector<Conn> conns;
  for (const char* id : {"c1", "c2"}) conns.push_back(Conn{id, upload, 0, {"t-0000000001", "TOVAN"}, Meta{"HTTP"}});
  return Snapshot{std::move(conns)};
}

TEST(Supervisor, StalledTrafficChecksTheLineAtOnce) {
  SupervisionWorld f;
  f.connect();
  // The connect may have logged rounds of its own, so the test looks for one more than this.
  const int rounds = f.logged("INFO phase_a_alive 3");
  // The first sample is a baseline. In the next two each connection has sent 4000 bytes more and
  // its download is still 0, which is what a stall looks like.
  for (std::uint64_t up : {0u, 4000u, 8000u}) {
    f.core().set_connections(stalled_at(up));
    f.w.rt.advance(20s);
    f.pass();
  }
  EXPECT_EQ(f.logged("INFO traffic_stall"), 1);
  EXPECT_TRUE(f.state().lines.traffic_stalled);
  // The line answered, but the traffic stalls: a finder round ran.
  EXPECT_EQ(f.logged("INFO phase_a_alive 3"), rounds + 1);
  f.check_invariants();
}

TEST(Supervisor, FlowingTrafficProvesARetryingPath) {
  SupervisionWorld f;
  f.connect();
  // Puts the engine into Retrying while the core and its connections stay as they are.
  f.w.rt.run(schedule_retry(*f.e));
  ASSERT_EQ(f.state().connection.state, ConnState::Retrying);
  const Instant later = f.w.rt.time.monotonic() + 1h;
  // Moves the retry an hour away, so that Connected below can come only from the traffic and not
  // from a retry.
  f.edit([&](EngineState& s) { s.connection.retry_at = later; });
  std::vector<Conn> conns{Conn{"c1", 100, 0, {"TOVAN"}, Meta{"HTTP"}}};
  f.core().set_connections(Snapshot{conns});
  f.w.rt.advance(20s);
  f.pass();
  // The same connection goes from 0 to 50000 bytes received between two samples. Data that arrives
  // proves that the path works.
  conns[0].download = 50000;
  f.core().set_connections(Snapshot{conns});
  f.w.rt.advance(20s);
  f.pass();
  EXPECT_EQ(f.logged("INFO traffic_proves_path"), 1);
  EXPECT_EQ(f.state().connection.state, ConnState::Connected);
  // The planned retry is dropped as well; left in place, it would disturb a working connection an
  // hour later.
  EXPECT_FALSE(f.state().connection.retry_at);
}

// The first change by another program is undone; a second within ten
// minutes of that is left alone until the core stops.
TEST(Supervisor, SystemProxyGuardReappliesOnceThenGivesUp) {
  struct Case {
    std::chrono::seconds second_change_after;
    bool gives_up;
  };
  for (const Case c : {Case{60s, true}, Case{605s, false}}) {
    SupervisionWorld f;
    f.connect();
    f.w.system_proxy.changed_by_other_program();
    f.pass();
    EXPECT_EQ(f.logged("ERROR system proxy: changed by another program; set again"), 1);
    EXPECT_TRUE(f.w.system_proxy.pointing_at_core());

    // Stops one pass early, so the change is seen exactly at the case's time. For 60 s it is made
    // after 55 s and found at 60 s, within the ten minutes. For 605 s it is made after 600 s and
    // found at 605 s, outside them.
    f.run_for(c.second_change_after - 5s);
    f.w.system_proxy.changed_by_other_program();
    f.run_for(60s);
    EXPECT_EQ(f.logged("ERROR system proxy: changed again within 10 minutes; leaving it"), c.gives_up ? 1 : 0);
    EXPECT_EQ(f.state().proxy_guard.taken, c.gives_up);
    EXPECT_EQ(f.w.system_proxy.pointing_at_core(), !c.gives_up);
    // The connect sets the proxy once and the first repair a second time. Only the later change in
    // the 605 s case earns a third.
    EXPECT_EQ(f.w.system_proxy.count("set 17890"), c.gives_up ? 2 : 3);
    if (c.gives_up) {
      testing::FakeViewFeeds feeds;
      EXPECT_TRUE(view_of(f.state(), ViewContext{f.w.rt.time, feeds}).proxy_taken);
    }
    // Stopping the core clears both the flag and the time of the last repair, so the next
    // connection starts with a fresh allowance.
    f.w.rt.run(stop_core_exclusive(*f.e));
    EXPECT_FALSE(f.state().proxy_guard.taken);
    EXPECT_FALSE(f.state().proxy_guard.reapplied_at);
  }
}

TEST(Supervisor, UnreadableProxySettingsAreLeftAlone) {
  SupervisionWorld f;
  f.connect();
  f.w.system_proxy.answer_ownership(platform::ProxyOwnership::Unreadable);
  f.run_for(120s);
  // The one call is the connect's own. In 24 passes an unreadable answer was never taken for a
  // change by another program.
  EXPECT_EQ(f.w.system_proxy.count("set 17890"), 1);
  EXPECT_FALSE(f.state().proxy_guard.taken);
}

TEST(Supervisor, NetworkChangeResetsTheLinesButKeepsTheCurrentOne) {
  SupervisionWorld f;
  f.connect();
  const auto current = f.current();
  const Instant at = f.w.rt.time.monotonic();
  // Plants history from the old network, so that the reset has something to clear.
  f.edit([&](EngineState& s) {
    s.lines.traffic_at = at;
    s.lines.selector.record_sample(*current, 900);
  });
  const int rounds = f.logged("INFO phase_a_alive 3");
  f.w.network.set_fingerprint("office");
  f.w.rt.advance(5s);
  f.w.rt.run(supervise(*f.e));
  EXPECT_EQ(f.logged("INFO net_change"), 1);
  const EngineState s = f.state();
  // The measurements are reset but the choice of line is not, so a change of network does not by
  // itself move the user to another line.
  EXPECT_EQ(s.lines.selector.current(), current);
  EXPECT_FALSE(s.lines.traffic_at);
  EXPECT_EQ(s.lines.network_fingerprint, "office");
  // A repair round (kind 3) measured the lines on the new network.
  EXPECT_EQ(f.logged("INFO phase_a_alive 3"), rounds + 1);
  f.check_invariants();
}

// After a resume the kernel's neighbour table is empty: the gateway is
// resolved again, so the same network is not taken for a new one.
TEST(Supervisor, AFlushedNeighbourTableIsNoNetworkChange) {
  const platform::MacAddress gateway_mac{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x0f};
  auto adapter = testing::with_gateway(testing::ethernet("eth0", 2, "192.168.1.20"), "192.168.1.1");
  adapter.mac = platform::MacAddress{0x02, 0, 0, 0, 0, 0x20};
  adapter.is_default = true;
  // Two views of the same adapter: `known` carries the gateway's MAC address, `adapter` only its
  // IP address.
  auto known = adapter;
  known.gateway->mac = gateway_mac;
  testing::FixedInterfaceSource adapters({known}, std::nullopt);
  testing::ScriptedTable table;
  table.add(2, "192.168.1.1", gateway_mac, 2);
  testing::CountingSleeper sleeper;
  platform::PollingNeighbourResolver resolver(table, sleeper);
  platform::GatewayResolvingSource resolving(adapters, resolver);
  InterfaceNetworkSource network(resolving);

  SupervisionWorld f;
  // The world holds a plain pointer to network. It is declared after network and its sources, so
  // it is destroyed first and the pointer stays valid.
  f.w.network.listing = &network;
  f.connect();
  f.w.rt.advance(5s);
  f.w.rt.run(supervise(*f.e));
  const std::string at_home = f.state().lines.network_fingerprint;
  // The fingerprint is a digest of the gateway's MAC address, so it can stay the same only if that
  // address is found again.
  EXPECT_EQ(at_home, digest_hex("mac:aa:bb:cc:dd:ee:0f"));
  const int changes = f.logged("INFO net_change");

  adapters.set({adapter}, std::nullopt);  // the table lost the gateway
  f.w.rt.advance(5s);
  f.w.rt.run(supervise(*f.e));
  // The first listing came with the MAC address and needed no query, so this one belongs to the
  // pass after the flush.
  EXPECT_EQ(table.solicited.size(), 1u);
  EXPECT_EQ(f.state().lines.network_fingerprint, at_home);
  EXPECT_EQ(f.logged("INFO net_change"), changes);
  f.check_invariants();
}

TEST(Supervisor, VanishedLineIsReplacedAndSearched) {
  SupervisionWorld f;
  f.connect();
  // Raises the flag by hand; the pass has to act on it and clear it, or the next one would replace
  // the line again.
  f.edit([](EngineState& s) { s.lines.current_gone = true; });
  f.pass();
  EXPECT_EQ(f.logged("INFO current_gone"), 1);
  EXPECT_EQ(f.logged("INFO pick_quick"), 1);
  EXPECT_FALSE(f.state().lines.current_gone);
}

TEST(Supervisor, UsedUpSubscriptionLocksEvenWhenOff) {
  for (bool wanted : {true, false}) {
    SupervisionWorld f;
    f.connect();
    // Covers a connection the user has switched off: the lock must still replace the plain Off
    // state.
    if (!wanted) {
      f.w.rt.run(switch_connection(*f.e, false));
      f.edit([](EngineState& s) { s.connection.wanted_on = false; });
    }
    // The world's subscription has a total of 100000000 and 2 bytes of download, so this upload
    // takes it past the limit without a new fetch.
    f.edit([](EngineState& s) { s.subscription.fetched->info->upload = 100000000; });
    f.pass();
    EXPECT_EQ(f.state().connection.state, ConnState::LockedTraffic) << wanted;
    EXPECT_FALSE(f.w.system_proxy.pointing_at_core());
    f.check_invariants();
  }
}

TEST(Supervisor, LockedSubscriptionIsCheckedThroughTheSubscriptionStepsItWasGiven) {
  // Answers with a fixed outcome and touches neither the network nor the engine's state, so what
  // changes afterwards is the pass's own doing.
  struct Checked : SubscriptionSync {
    explicit Checked(SubscriptionOutcome outcome) : outcome(outcome) {}
    asio::awaitable<SubscriptionOutcome> check_and_apply_subscription(Engine&) override {
      ++checks;
      co_return outcome;
    }
    SubscriptionOutcome outcome;
    int checks = 0;
  };
  struct Case {
    SubscriptionOutcome outcome;
    bool retried_later;
  };
  for (const Case c : {Case{SubscriptionOutcome::GoOn, false}, Case{SubscriptionOutcome::NetworkFailure, true}}) {
    SCOPED_TRACE(static_cast<int>(c.outcome));
    SupervisionWorld f;
    f.connect();
    f.edit([](EngineState& s) { s.subscription.fetched->info->upload = 100000000; });
    f.pass();
    ASSERT_EQ(f.state().connection.state, ConnState::LockedTraffic);
    auto checked = std::make_shared<Checked>(c.outcome);
    // Swapped in only after the lock is in place, so the pass that locks still works with the real
    // steps.
    f.e->steps.subscription = checked;
    const int before = fetches(f);
    const Instant now = f.w.rt.time.monotonic();
    // Makes the check due now; the following pass calls it once.
    f.edit([&](EngineState& s) { s.subscription.refresh_at = now; });
    f.pass();
    EXPECT_EQ(checked->checks, 1);
    EXPECT_EQ(fetches(f), before);
    // Only a network failure moves the next check, by kRefreshRetryDelay. After GoOn the pass
    // leaves the time alone, since setting it is left to the steps.
    EXPECT_EQ(f.state().subscription.refresh_at, c.retried_later ? now + kRefreshRetryDelay : now);
    // GoOn does not lift the lock by itself, and Checked changes no state, so the lock stays in
    // both cases.
    EXPECT_EQ(f.state().connection.state, ConnState::LockedTraffic);
  }
}

TEST(Supervisor, DueProbesStartTheWatchdogAndFinalistRounds) {
  SupervisionWorld f;
  f.connect();
  // Counts the health checks the fake core was asked for, from a copy of its call list.
  const auto probes = [&] {
    const auto calls = f.core().calls();
    return std::count_if(calls.begin(), calls.end(),
                         [](const std::string& c) { return c.find("/healthcheck") != std::string::npos; });
  };
  const auto before = probes();
  f.run_for(60s);
  EXPECT_GT(probes(), before) << "the current line was probed again";
  // The first minute is too early for a finalist round; the probes counted above are the
  // watchdog's.
  EXPECT_EQ(f.logged("INFO finalist 50"), 0);
  // Another 45 minutes, or 540 passes, within which at least one finalist round must fall.
  f.run_for(2700s);
  EXPECT_GE(f.logged("INFO finalist 50"), 1);
  f.check_invariants();
}

TEST(Refresh, ThreeNetworkFailuresMarkTheSubscriptionStale) {
  SupervisionWorld f;
  f.connect();
  const int first = fetches(f);
  f.serve(testing::FakeHttpReply::failure(TransportError::Connect));
  const Instant now = f.w.rt.time.monotonic();
  // Makes the refresh due at once, so the first failure comes with the next pass and the 120 s
  // count from there.
  f.edit([&](EngineState& s) { s.subscription.refresh_at = now; });
  f.pass();
  EXPECT_EQ(f.state().subscription.refresh_failures, 1u);
  f.run_for(115s);
  EXPECT_EQ(fetches(f), first + 1) << "a failing service is asked again only after 120 s";
  // Completes the 120 s, and the second attempt fails. The third follows 120 s later.
  f.run_for(5s);
  EXPECT_EQ(f.state().subscription.refresh_failures, 2u);
  const int views = f.w.views;
  f.run_for(120s);
  const EngineState s = f.state();
  EXPECT_EQ(s.subscription.refresh_failures, 3u);
  // Failed refreshes only mark the subscription stale; a working connection is left up.
  EXPECT_EQ(s.connection.state, ConnState::Connected);
  EXPECT_GT(f.w.views, views);
  testing::FakeViewFeeds feeds;
  EXPECT_TRUE(view_of(s, ViewContext{f.w.rt.time, feeds}).sub_stale);

  // A single success is enough to set the count back to 0, even with one line and no usage header.
  f.serve(testing::FakeHttpReply::ok("vless://u@s0.example:443#n0\n"));
  f.run_for(120s);
  EXPECT_EQ(f.state().subscription.refresh_failures, 0u);
  EXPECT_FALSE(view_of(f.state(), ViewContext{f.w.rt.time, feeds}).sub_stale);
  f.check_invariants();
}

TEST(Refresh, ResultForAnIdNoLongerActiveIsDropped) {
  SupervisionWorld f;
  f.connect();
  f.serve(testing::FakeHttpReply::failure(TransportError::Connect));
  // With the lock held the refresh cannot finish, which leaves time to change the active ID under
  // it. It is spawned and not run, since waiting for it here would never end.
  auto held = f.e->op_lock.try_lock();
  auto refresh = f.w.rt.spawn(refresh_subscription(*f.e));
  f.w.rt.run_until_idle();
  EXPECT_TRUE(f.state().subscription.refresh_running);
  f.edit([](EngineState& s) {
    s.saved.ids.push_back("fedcba9876543210");
    s.saved.active = 1;
  });
  held.reset();
  f.w.rt.run_until_idle();
  ASSERT_TRUE(refresh->done);
  EXPECT_FALSE(f.state().subscription.refresh_running);
  // The failure belongs to the old ID. Counted here, it would bring the new one closer to being
  // stale and plan a retry it never needed.
  EXPECT_EQ(f.state().subscription.refresh_failures, 0u);
  EXPECT_FALSE(f.state().subscription.refresh_at);
}

TEST(Refresh, NothingWithoutAnActiveId) {
  SupervisionWorld f;
  f.edit([](EngineState& s) { s.saved.active.reset(); });
  // Having nothing to refresh counts as success, and the running flag is not left set.
  EXPECT_TRUE(f.w.rt.run(refresh_subscription(*f.e)));
  EXPECT_EQ(fetches(f), 0);
  EXPECT_FALSE(f.state().subscription.refresh_running);
}

TEST(HelperWatchdog, ConnectsOnceTheHelperBecomesReady) {
  SupervisionWorld f;
  // The engine's own record and the fake service have to agree, or the watchdog would see a ready
  // helper at its first look.
  f.edit([](EngineState& s) { s.helper = HelperState::NotInstalled; });
  f.w.helper.set_service_state(HelperServiceState::NotInstalled);
  auto watchdog = f.w.rt.spawn(helper_watchdog(*f.e));
  f.w.rt.advance(4s);
  EXPECT_EQ(f.state().connection.state, ConnState::Off);
  f.w.helper.set_service_state(HelperServiceState::Running);
  f.w.rt.advance(4s);
  EXPECT_EQ(f.state().helper, HelperState::Ready);
  // The test never calls connect(): the watchdog did it, because the world wants the connection
  // on.
  EXPECT_EQ(f.state().connection.state, ConnState::Connected);
  // The watchdog keeps running after it has connected; the world ends it when it shuts the runtime
  // down.
  EXPECT_FALSE(watchdog->done);
}

TEST(Resume, RetriesAtOnceAndRechecksAnOldSubscription) {
  SupervisionWorld f;
  f.connect();
  // Moves the clock without any pass, so the subscription ages with no refresh in between. 31
  // minutes is old enough for a recheck, while the 20 minutes of the next test are not.
  f.w.rt.advance(31min);
  f.w.rt.run(schedule_retry(*f.e));
  const Instant later = f.w.rt.time.monotonic() + 50s;
  // Sets a long wait that the resume has to cut short, both the time of the retry and the back-off
  // behind it.
  f.edit([&](EngineState& s) {
    s.connection.retry_at = later;
    s.connection.retry_backoff = 16s;
  });
  const int first = fetches(f);
  f.w.rt.run(on_resume(*f.e));
  EXPECT_EQ(f.logged("INFO resume"), 1);
  // The resume only makes the retry and the refresh due now and puts the back-off back to 2 s. The
  // pass below carries them out.
  EXPECT_EQ(f.state().connection.retry_at, f.w.rt.time.monotonic());
  EXPECT_EQ(f.state().connection.retry_backoff, 2000ms);
  EXPECT_EQ(f.state().subscription.refresh_at, f.w.rt.time.monotonic());
  f.pass();
  f.w.rt.run_until_idle();
  EXPECT_EQ(f.state().connection.state, ConnState::Connected);
  EXPECT_EQ(fetches(f), first + 1);
  f.check_invariants();
}

TEST(Resume, RecentSubscriptionIsNotRecheckedAndAConnectedLineIsProbed) {
  SupervisionWorld f;
  f.connect();
  f.w.rt.advance(20min);
  const auto calls = f.core().calls().size();
  f.w.network.set_fingerprint("hotel");
  f.w.rt.run(on_resume(*f.e));
  EXPECT_FALSE(f.state().subscription.refresh_at);
  // The resume took the new fingerprint itself, as no pass ran.
  EXPECT_EQ(f.state().lines.network_fingerprint, "hotel");
  EXPECT_GT(f.core().calls().size(), calls);
}

TEST(Resume, OffAndNotWishedOnAsksTheHelperOnly) {
  SupervisionWorld f;
  f.edit([](EngineState& s) {
    s.connection.wanted_on = false;
    s.helper = HelperState::Stopped;
  });
  // The resume may look at the network even while off, so the count is expected to grow; what it
  // must not do is start a core.
  const int fp = f.w.network.fingerprints;
  f.w.rt.run(on_resume(*f.e));
  EXPECT_EQ(f.state().connection.state, ConnState::Off);
  EXPECT_EQ(f.state().helper, HelperState::Ready);
  EXPECT_GT(f.w.network.fingerprints, fp);
  EXPECT_TRUE(f.w.controllers.starts().empty());
  f.check_invariants();
}

TEST(Resume, SpawnedResumeRunsOnItsOwn) {
  SupervisionWorld f;
  spawn_on_resume(*f.e);
  // The spawned task logs nothing until the loop runs.
  f.w.rt.run_until_idle();
  EXPECT_EQ(f.logged("INFO resume"), 1);
}

// A line task or a refresh that throws half-way (here: the report hook or
// the transfer) must not leave its feature marked busy for good.
TEST(Supervisor, ATaskThatThrowsLeavesItsFeatureFreeToRunAgain) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(Engine&)> run;
    std::function<std::size_t(SupervisionWorld&)> work;  // grows each time the task does its work
  };
  const auto probes = [](SupervisionWorld& f) { return f.core().calls().size(); };
  // The refresh returns a value, so a small coroutine drops it to fit the common void type. Its
  // work is counted in fetches and that of the other two in calls to the core.
  const Case cases[] = {
      {"line watchdog", [](Engine& e) { return line_watchdog(e, false); }, probes},
      {"finalist round", [](Engine& e) { return finalist_round(e, false); }, probes},
      {"subscription refresh",
       [](Engine& e) -> asio::awaitable<void> { co_await refresh_subscription(e); },
       [](SupervisionWorld& f) { return static_cast<std::size_t>(fetches(f)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SupervisionWorld f;
    f.connect();
    bool fail = true;
    struct ThrowingReports : testing::TestReportSteps {
      explicit ThrowingReports(bool& fail) : fail(fail) {}
      void record_probe(ReportBook&, const std::string&, std::uint16_t, std::optional<std::uint32_t>, bool) override {
        // exchange returns the old value and clears the flag, so exactly one call throws. The
        // transfer hook shares the flag, and whichever is reached first uses it up.
        if (std::exchange(fail, false)) throw std::runtime_error("report step threw");
      }
      bool& fail;
    };
    // Installed after the connect, whose own probes and fetch would otherwise use up the failure.
    f.e->steps.reports = std::make_shared<ThrowingReports>(fail);
    f.w.http.on_send([&](const testing::FakeHttpCall&) {
      if (std::exchange(fail, false)) throw std::runtime_error("transfer threw");
    });
    EXPECT_THROW(f.w.rt.run(c.run(*f.e)), std::runtime_error);
    f.w.rt.run_until_idle();
    const EngineState s = f.state();
    EXPECT_FALSE(s.finder.watchdog_running || s.finder.finalist_running || s.subscription.refresh_running);
    // Taken after the failed run, so that only the work of the second one counts. A busy flag left
    // set would make that run return without doing any.
    const std::size_t before = c.work(f);
    f.w.rt.run(c.run(*f.e));
    EXPECT_GT(c.work(f), before);
    f.check_invariants();
  }
}

}  // namespace
}  // namespace tovan::app
