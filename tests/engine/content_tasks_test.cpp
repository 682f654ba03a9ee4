/*
 * Runs the engine's content tasks (announcements, showcase cards, contacts and the update progress
 * ticker) against a fake HTTP client, log and app on a virtual clock. A test scripts replies per
 * URL, starts a task or asks for a fetch, then moves the clock or drains the loop before it looks
 * at the outcome. Outcomes are read from the recorded requests, log lines, app calls, view count,
 * engine state and the state file on disk. Replies must be scripted before the clock moves past
 * the fetch that needs them, and state is changed through the engine's guarded state, run to
 * completion on the same loop.
 */
#include "tovan/app/content/content_tasks.hpp"
#include "tovan/app/update/progress_ticker.hpp"
#include "tovan/app/content/feed_io.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "../support/engine_world.hpp"
#include "tovan/app/store/state_store.hpp"
#include "tovan/core/showcase_feed.hpp"

namespace tovan::app {
namespace {

using namespace std::chrono_literals;
using testing::EngineWorld;
using testing::FakeHttpReply;

// Announcements and contacts each have a site URL and a mirror URL, and tests tell the sources
// apart by comparing whole URLs.
const std::string kSite = site_url("/announcements.json");
const std::string kMirror = control_url("/tovan/announcements.json");
const std::string kContactsSite = site_url("/contact.json");
const std::string kContactsMirror = control_url("/tovan/contacts.json");
const std::string kShowcase = site_url("/showcase.json");
// The length is passed explicitly: the eight PNG signature bytes plus four dots of filler make 12.
const std::string kPng("\x89PNG\r\n\x1a\n....", 12);

// Entries are pasted in as raw JSON with a comma before each one but the first, so an empty vector
// gives a valid document with an empty items array.
std::string feed(const std::vector<std::string>& entries) {
  std::string s = R"({"updated":"2024-05-01T00:00:00Z","items":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) s += (i ? "," : "") + entries[i];
  return s + "]}";
}
// Nothing is escaped, so ids must be plain text and extra must bring its own leading comma.
// item("a") gives {"id":"a","text":"text of a"}.
std::string item(const std::string& id, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","text":"text of )" + id + "\"" + extra + "}";
}

// Each test gets its own world and engine. The engine is built from the world, so w must stay
// declared before e: members are initialised in that order and destroyed in reverse.
struct ContentTest : ::testing::Test {
  EngineWorld w;
  std::shared_ptr<Engine> e = w.build();

  // Cuts the virtual monotonic time down to whole seconds, so differences between two readings are
  // exact only when the clock moves in whole seconds.
  std::int64_t seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(w.rt.time.monotonic().time_since_epoch()).count();
  }
  // The virtual second of every request to `url`, from the test's start.
  std::shared_ptr<std::vector<std::int64_t>> record_times(const std::string& url) {
    // The list is shared because the send callback keeps writing to it after this method has
    // returned; the caller holds the other reference.
    auto times = std::make_shared<std::vector<std::int64_t>>();
    const auto start = seconds_now();
    w.http.on_send([this, times, url, start](const testing::FakeHttpCall& c) {
      if (c.request.url == url) times->push_back(seconds_now() - start);
    });
    return times;
  }
  // Matches a whole line, level prefix included, anywhere in the log since the test began or since
  // the log was last cleared.
  bool logged(const std::string& line) {
    auto lines = w.log.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Texts of the app's announce calls in the order they were made; other app calls are skipped.
  std::vector<std::string> announced() {
    std::vector<std::string> out;
    for (const auto& c : w.app.calls())
      if (c.what == "announce") out.push_back(c.a);
    return out;
  }
  // Puts the engine in the connected state without a real connection. The port 17890 is the one
  // the proxy route then uses; direct is the port of a second local route, or none.
  void connect(std::optional<std::uint16_t> direct) {
    w.rt.run(e->state.with([&](EngineState& s) {
      s.connection.controller = std::make_shared<testing::FakeControllerClient>();
      s.connection.state = ConnState::Connected;
      s.connection.running = CoreOptions{"127.0.0.1:41001", "secret", direct, 17890, true};
    }));
  }
  // Reads the file through a store of its own, so a comparison shows what reached the disk and not
  // what the engine holds in memory.
  Persist saved_file() {
    StateStore store(w.data_folder() / "state.json");
    return load_state(store);
  }
};

// One table covers the answers and errors of a single source. A 404 or 410 from the site counts as
// an empty list, while the same 404 from the mirror is an error, which is why the mirror flag is
// part of each case.
TEST_F(ContentTest, AnnouncementSourceAnswersAndFailures) {
  std::string at_cap = R"({"items":[],"pad":")";
  // Pads the body to exactly kMaxBody bytes: the 19-byte prefix, then kMaxBody - 21 letters, then
  // the two closing characters. One more byte must fail, also when it arrives in a second piece
  // that is below the cap by itself, so the limit applies to the running total.
  at_cap += std::string(announcements::kMaxBody - at_cap.size() - 2, 'x') + "\"}";
  struct Case {
    const char* name;
    FakeHttpReply reply;
    bool mirror;
    std::optional<std::string> error;  // net_error_text, or none for an answer
    // Compared only when no error is expected.
    std::size_t items = 0;
  } cases[] = {
      {"good", FakeHttpReply::ok(feed({item("a"), item("b")})), false, {}, 2},
      {"at the cap", FakeHttpReply::ok(at_cap), false, {}, 0},
      {"one byte over", FakeHttpReply::ok(at_cap + " "), false, "too-large"},
      {"over in pieces", FakeHttpReply{200, {}, {at_cap.substr(0, 20000), at_cap.substr(20000) + "x"}, {}, {}},
       false, "too-large"},
      {"site 404 is empty", FakeHttpReply::with_status(404, "gone"), false, {}, 0},
      {"site 410 is empty", FakeHttpReply::with_status(410), false, {}, 0},
      {"mirror 404", FakeHttpReply::with_status(404), true, "http-404"},
      {"server error", FakeHttpReply::with_status(503), false, "http-503"},
      {"not json", FakeHttpReply::ok("<html>"), false, "parse"},
      {"no items", FakeHttpReply::ok(R"({"updated":"2024-05-01T00:00:00Z"})"), false, "parse"},
      {"timeout", FakeHttpReply::failure(TransportError::Timeout), false, "timeout"},
      {"refused", FakeHttpReply::failure(TransportError::Connect), false, "connect"},
      {"cut body", FakeHttpReply{200, {}, {"{\"items\":["}, {}, TransportError::Network}, false, "network"},
  };
  auto client = w.http.make(HttpClientOptions{});
  for (const auto& c : cases) {
    // The reply serves one request, so each case must be consumed by its own fetch before the next
    // is scripted.
    w.http.once("https://x.test/a", c.reply);
    auto got = fetch_announcement_source(*client, "https://x.test/a", c.mirror);
    if (c.error) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(net_error_text(got.error()), *c.error) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->items.size(), c.items) << c.name;
    }
  }
  // The first request stands for the others, since the same client and function sent them.
  auto call = w.http.calls().front().request;
  EXPECT_EQ(call.timeout, kContentTimeout);
  EXPECT_EQ(call.headers, (HttpHeaders{{"Cache-Control", "no-cache"}}));
}

TEST_F(ContentTest, RoutesAndSourcesInOrder) {
  // Lists all requests since the start, not only those of the latest pass, as "route:port source".
  // A URL other than the site's is labelled mirror.
  auto routes_of_pass = [&] {
    std::vector<std::string> out;
    for (const auto& c : w.http.calls())
      out.push_back(fmt::format("{}:{} {}", static_cast<int>(c.options.route), c.options.port,
                                c.request.url == kSite ? "site" : "mirror"));
    return out;
  };
  w.http.on(kSite, FakeHttpReply::failure(TransportError::Timeout));
  w.http.on(kMirror, FakeHttpReply::with_status(404));

  request_announcements_fetch(*e, 0s);
  w.rt.run_until_idle();
  // While not connected there is one route, without a local port (2:0), and both sources are tried
  // on it, site first.
  EXPECT_EQ(routes_of_pass(), (std::vector<std::string>{"2:0 site", "2:0 mirror"}));
  EXPECT_TRUE(logged("INFO announcements route=direct source=site failed=timeout ms=0"));
  EXPECT_TRUE(logged("INFO announcements route=direct source=mirror failed=http-404 ms=0"));

  connect(41002);
  request_announcements_fetch(*e, 0s);
  w.rt.run_until_idle();
  auto calls = routes_of_pass();
  // The first two entries belong to the earlier pass. Connected, both sources are tried through
  // port 17890 before the direct port 41002 is used, so the route is the outer loop and the source
  // the inner one.
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 2, calls.end()),
            (std::vector<std::string>{"1:17890 site", "1:17890 mirror", "1:41002 site", "1:41002 mirror"}));

  // A proxy client that cannot be made is skipped; the mirror answering
  // through the core ends the pass.
  w.http.fail_builds(ProxyRoute::LocalPort);
  // Without a direct port the direct route must still be tried after the proxy route has dropped
  // out.
  connect(std::nullopt);
  w.http.on(kMirror, FakeHttpReply::ok(feed({item("m")})));
  request_announcements_fetch(*e, 0s);
  w.rt.run_until_idle();
  EXPECT_TRUE(logged("INFO announcements route=proxy no client"));
  EXPECT_TRUE(logged("INFO announcements route=direct source=mirror ok items=1 ms=0"));
  EXPECT_EQ(w.state(*e).settings.announcements.size(), 1u);
}

// After failures the gaps between passes grow 2, 5, 15, 60 and then stay at 120 seconds; after a
// good pass the gap is 600 seconds.
TEST_F(ContentTest, SchedulerBacksOffAfterFailuresAndWaitsLongAfterSuccess) {
  w.http.on(kSite, FakeHttpReply::failure(TransportError::Connect));
  w.http.on(kMirror, FakeHttpReply::failure(TransportError::Connect));
  auto times = record_times(kSite);
  // Asked for before the scheduler starts, so the first pass is due at second 2 and later times
  // build on it.
  request_announcements_fetch(*e, 2s);
  auto scheduler = w.rt.spawn(announcements_scheduler(*e));
  w.rt.advance(330s);
  // The wake signal ends the scheduler's long wait as soon as a pass fails.
  EXPECT_EQ(*times, (std::vector<std::int64_t>{2, 4, 9, 24, 84, 204, 324}));
  for (int n = 1; n <= 7; ++n)
    EXPECT_TRUE(logged(fmt::format("INFO announcements: no usable answer ({} in a row), cache kept", n))) << n;

  // The site recovers at second 330, but the pass already planned for 324 + 120 = 444 is not
  // brought forward. From there the times are 600 apart: 1044 and 1644, with the next one beyond
  // the 1730 seconds run here.
  w.http.on(kSite, FakeHttpReply::ok(feed({item("a")})));
  w.rt.advance(1400s);
  EXPECT_EQ(*times, (std::vector<std::int64_t>{2, 4, 9, 24, 84, 204, 324, 444, 1044, 1644}));
  EXPECT_FALSE(scheduler->done);
}

// A cancelled wait must end the scheduler with an error instead of being taken for a wake signal
// and looped on.
TEST_F(ContentTest, SchedulerEndsWhenItsLongWaitIsCancelled) {
  w.http.on(kSite, FakeHttpReply::ok(feed({})));
  auto scheduler = w.rt.spawn(announcements_scheduler(*e));
  // Long enough for the scheduler to make its first pass by itself, as no fetch is requested here.
  w.rt.advance(10s);
  ASSERT_TRUE(e->announce_schedule.last_ok);  // now waiting for the next pass or a wake
  ASSERT_FALSE(scheduler->done);
  // Left parked on the engine's own wake signal, it would keep the engine
  // alive for good.
  w.rt.time.cancel_pending();
  // The cancelled wait is delivered only when the loop runs, so the result cannot be checked
  // before this.
  w.rt.run_until_idle();
  EXPECT_TRUE(scheduler->done);
  EXPECT_TRUE(scheduler->error);
}

// A pass that is waiting or running absorbs further requests, and a nudge is also refused when the
// last pass is too recent.
TEST_F(ContentTest, OneFetchAtATimeAndNudges) {
  w.http.on(kSite, FakeHttpReply::ok(feed({})));
  auto times = record_times(kSite);
  const auto start = unix_now_secs(w.rt.time);
  request_announcements_fetch(*e, 5s);
  w.rt.advance(2s);
  request_announcements_fetch(*e, 0s);  // a pass is waiting: nothing changes
  nudge_announcements_fetch(*e);
  // The time stored is when the pass is due, set when it is requested: asked for at second 0 with
  // a delay of 5, it already reads start + 5 at second 2.
  EXPECT_EQ(e->announce_schedule.last_fetch_at, start + 5);
  w.rt.advance(10s);
  EXPECT_EQ(*times, (std::vector<std::int64_t>{5}));
  EXPECT_TRUE(e->announce_schedule.last_ok);
  EXPECT_FALSE(e->announce_fetch_in_flight);

  w.rt.advance(23s);  // 30 s after the pass was due
  // Second 35, and the last pass was due at 5: 30 seconds is too recent, so no request goes out.
  nudge_announcements_fetch(*e);
  w.rt.run_until_idle();
  EXPECT_EQ(times->size(), 1u);
  w.rt.advance(60s);  // 90 s after
  nudge_announcements_fetch(*e);
  w.rt.run_until_idle();
  // At second 95 the gap is 90 seconds, and the nudge leads to a fetch at once.
  EXPECT_EQ(*times, (std::vector<std::int64_t>{5, 95}));
}

// A good pass replaces the list, tells at most two important items and saves the outcome; a pass
// without a usable answer leaves all of that as it was.
TEST_F(ContentTest, GoodPassIsStoredNotifiedAndSavedAndAFailedOneKeepsIt) {
  std::vector<std::string> notified;
  // Fills the list of notified ids to its limit of 50, so that new ids must push out old ones.
  for (int i = 0; i < 50; ++i) notified.push_back(fmt::format("old{}", i));
  w.rt.run(e->state.with([&](EngineState& s) { s.settings.announce_notified_ids = notified; }));
  w.http.on(kSite, FakeHttpReply::ok(feed({item("calm"), item("big1", R"(,"level":"important")"),
                                           item("big2", R"(,"level":"important")"),
                                           item("big3", R"(,"level":"important")")})));
  request_announcements_fetch(*e, 0s);
  w.rt.run_until_idle();

  // The unimportant item is not told, and big3 has to wait because two were already told in this
  // pass.
  EXPECT_EQ(announced(), (std::vector<std::string>{"text of big1", "text of big2"}));
  auto s = w.state(*e);
  ASSERT_EQ(s.settings.announcements.size(), 4u);
  ASSERT_EQ(s.settings.announce_notified_ids.size(), 50u);
  // 50 old ids plus big1 and big2 make 52; the two oldest, old0 and old1, are dropped from the
  // front.
  EXPECT_EQ(s.settings.announce_notified_ids.front(), "old2");
  EXPECT_EQ(s.settings.announce_notified_ids.back(), "big2");
  EXPECT_TRUE(s.settings.announce_updated);
  EXPECT_TRUE(logged("INFO announcements 4"));
  EXPECT_EQ(w.views, 1);
  EXPECT_EQ(saved_file().announcements, s.settings.announcements);
  EXPECT_EQ(saved_file().announce_notified_ids, s.settings.announce_notified_ids);

  // The next pass finds nothing usable: list, file and notifications stay.
  w.http.on(kSite, FakeHttpReply::ok("{broken"));
  // Both sources have to fail, or the mirror's answer would replace the list.
  w.http.on(kMirror, FakeHttpReply::failure(TransportError::Timeout));
  const auto file_before = saved_file();
  request_announcements_fetch(*e, 0s);
  w.rt.run_until_idle();
  EXPECT_TRUE(logged("INFO announcements -1"));
  EXPECT_EQ(w.state(*e).settings.announcements, s.settings.announcements);
  EXPECT_EQ(saved_file(), file_before);
  EXPECT_EQ(announced().size(), 2u);
  EXPECT_EQ(w.views, 1);

  // The third important one is told by a later pass.
  w.http.on(kSite, FakeHttpReply::ok(feed({item("big3", R"(,"level":"important")")})));
  request_announcements_fetch(*e, 0s);
  w.rt.run_until_idle();
  // An id is recorded as notified only once it has been told, so big3 is still open here although
  // an earlier pass stored it.
  EXPECT_EQ(announced().back(), "text of big3");
  EXPECT_EQ(w.state(*e).settings.announcements.size(), 1u);  // the site's answer replaces the list
}

// The timer acts on the stored list alone, with no fetch: it waits for the next start or end of an
// item and updates the view then.
TEST_F(ContentTest, WindowTimerFollowsStartsAndEnds) {
  const auto now = unix_now_secs(w.rt.time);
  announcements::Item soon, ending;
  soon.id = "soon";
  soon.text = "starts soon";
  soon.starts = now + 10;
  ending.id = "ending";
  ending.text = "ends";
  ending.expires = now + 100;
  w.rt.run(e->state.with([&](EngineState& s) {
    s.settings.announcements = {soon, ending};
    // Marks "ending" as told already, so that the start of "soon" is the only possible
    // notification.
    s.settings.announce_notified_ids = {"ending"};
  }));
  auto timer = w.rt.spawn(announcements_window_timer(*e));
  w.rt.advance(9s);
  EXPECT_TRUE(announced().empty());
  EXPECT_EQ(w.views, 0);
  w.rt.advance(1s);
  EXPECT_EQ(announced(), (std::vector<std::string>{"starts soon"}));
  EXPECT_EQ(w.views, 1);
  // The number is how many items are showing: "soon" has just joined "ending".
  EXPECT_TRUE(logged("INFO announcements-window 2"));
  EXPECT_EQ(saved_file().announce_notified_ids, (std::vector<std::string>{"ending", "soon"}));

  // The end shows without a notification; nothing more is told.
  w.rt.advance(91s);
  // Second 101 is just past the end at 100, so the count falls from 2 to 1 and the view is pushed
  // again.
  EXPECT_EQ(w.views, 2);
  EXPECT_TRUE(logged("INFO announcements-window 1"));
  EXPECT_EQ(announced().size(), 1u);
  EXPECT_FALSE(timer->done);
}

// The task loops by itself every 21600 seconds, after a refused document as well as after a good
// one.
TEST_F(ContentTest, ShowcaseEverySixHoursWithCheckedIcons) {
  const std::string doc = R"({"version":1,"items":[
    {"id":"a","name":"A","icon":"/showcase/a.png","action":{"type":"contact"},"order":2},
    {"id":"b","name":"B","icon":"/showcase/b.png","action":{"type":"url","url":"https://tovan.app/b"},"order":1},
    {"id":"c","name":"C","action":{"type":"contact"}}]})";
  w.http.on(kShowcase, FakeHttpReply::ok(doc));
  w.http.on(site_url("/showcase/a.png"), FakeHttpReply::ok(kPng));
  // A page served with status 200 in place of an image: the card stays, but its icon is left out
  // of the map.
  w.http.on(site_url("/showcase/b.png"), FakeHttpReply::ok("<html><script>x</script></html>"));
  auto times = record_times(kShowcase);
  auto task = w.rt.spawn(fetch_showcase(*e));
  w.rt.run_until_idle();

  auto s = w.state(*e);
  ASSERT_EQ(s.settings.showcase.size(), 3u);
  // A card without an order comes before those with order 1 and 2.
  EXPECT_EQ(s.settings.showcase.front().id, "c");
  EXPECT_EQ(s.content.showcase_icons,
            (std::unordered_map<std::string, std::string>{{"a", *showcase::icon_data_url(kPng)}}));
  EXPECT_TRUE(logged("INFO showcase 3"));
  EXPECT_EQ(w.views, 1);
  EXPECT_EQ(saved_file().showcase, s.settings.showcase);

  // A refused document keeps the cards and icons and pushes nothing.
  w.http.on(kShowcase, FakeHttpReply::ok(R"({"version":2,"items":[]})"));
  w.rt.advance(21600s);
  EXPECT_TRUE(logged("INFO showcase -1"));
  EXPECT_EQ(w.state(*e).settings.showcase, s.settings.showcase);
  EXPECT_EQ(w.state(*e).content.showcase_icons.size(), 1u);
  EXPECT_EQ(w.views, 1);

  // Every card over: an empty list, no icons, a view.
  w.http.on(kShowcase, FakeHttpReply::ok(R"({"version":1,"items":[
    {"id":"a","name":"A","end":"2000-01-01","action":{"type":"contact"}}]})"));
  // An empty result from a valid document is a real change, unlike the refused one: it clears
  // cards and icons and is logged as 0, not -1.
  w.rt.advance(21600s);
  EXPECT_TRUE(logged("INFO showcase 0"));
  EXPECT_TRUE(w.state(*e).settings.showcase.empty());
  EXPECT_TRUE(w.state(*e).content.showcase_icons.empty());
  EXPECT_EQ(w.views, 2);
  EXPECT_EQ(*times, (std::vector<std::int64_t>{0, 21600, 43200}));
  EXPECT_FALSE(task->done);
}

// Looks up one card's action by id. A card whose end day has passed gives none, and the id must
// match in case too, so "Open" does not find "open".
TEST_F(ContentTest, VisibleShowcaseActionsByExactId) {
  const auto today = showcase::day_number(unix_now_secs(w.rt.time));
  showcase::Item open, over;
  open.id = "open";
  open.action = showcase::Url{"https://tovan.app/x", "看看"};
  over.id = "over";
  // Yesterday as a day number, the nearest end day that counts as over.
  over.end_day = today - 1;
  w.rt.run(e->state.with([&](EngineState& s) { s.settings.showcase = {open, over}; }));
  EXPECT_EQ(w.rt.run(visible_showcase_items(*e, "open")), open.action);
  EXPECT_FALSE(w.rt.run(visible_showcase_items(*e, "over")));
  EXPECT_FALSE(w.rt.run(visible_showcase_items(*e, "Open")));
}

// Contacts are fetched at most once per 1800 seconds, and the mirror is asked when the site fails.
TEST_F(ContentTest, ContactsFromTheFirstGoodSourceAtMostEveryHalfHour) {
  w.http.on(kContactsSite, FakeHttpReply::failure(TransportError::Connect));
  w.http.on(kContactsMirror, FakeHttpReply::ok(R"({"contacts":{"email":"help@tovan.app","whatsapp":"+852 5123 4567"}})"));
  refresh_contacts_if_due(*e);
  // The second call comes before the loop has run, and still only one request may go out.
  refresh_contacts_if_due(*e);
  w.rt.run_until_idle();
  // The third field stays empty because the document does not give it.
  const Contacts want{"help@tovan.app", "+852 5123 4567", ""};
  EXPECT_EQ(w.state(*e).settings.contacts, want);
  EXPECT_EQ(saved_file().contacts, want);
  EXPECT_TRUE(logged("INFO contacts_fetch 1"));
  EXPECT_EQ(w.views, 1);
  EXPECT_EQ(w.http.calls_to(kContactsSite), 1u);

  w.rt.advance(1799s);
  // One second too early. The refused call must not restart the waiting time, or the call at 1800
  // below would be refused as well.
  refresh_contacts_if_due(*e);
  w.rt.run_until_idle();
  EXPECT_EQ(w.http.calls_to(kContactsSite), 1u);

  // Due again: the same contacts save nothing and push nothing.
  w.log.clear();
  w.rt.advance(1s);
  refresh_contacts_if_due(*e);
  w.rt.run_until_idle();
  EXPECT_EQ(w.http.calls_to(kContactsSite), 2u);
  EXPECT_TRUE(logged("INFO contacts_fetch 1"));
  EXPECT_EQ(w.views, 1);

  // Nothing usable anywhere: the stored contacts stay.
  w.http.on(kContactsMirror, FakeHttpReply::ok("[]"));
  // The site still fails and the mirror's array holds no contacts, so the fetch is logged as 0.
  w.rt.advance(1800s);
  refresh_contacts_if_due(*e);
  w.rt.run_until_idle();
  EXPECT_TRUE(logged("INFO contacts_fetch 0"));
  EXPECT_EQ(w.state(*e).settings.contacts, want);
}

// The ticker pushes views while the phase is Downloading: three in 1200 ms. After the phase
// changes it ends within 400 ms without a further view.
TEST_F(ContentTest, ProgressTickerRunsWhileDownloading) {
  w.rt.run(e->state.with([](EngineState& s) { s.update.phase = UpdatePhase::Downloading; }));
  auto ticker = w.rt.spawn(update_progress_ticker(*e));
  w.rt.advance(1200ms);
  EXPECT_EQ(w.views, 3);
  w.rt.run(e->state.with([](EngineState& s) { s.update.phase = UpdatePhase::Ready; }));
  w.rt.advance(400ms);
  EXPECT_TRUE(ticker->done);
  EXPECT_EQ(w.views, 3);
}

// ContentTasks must lead to the same work as the free functions. No replies are scripted, because
// only the requests are counted.
TEST_F(ContentTest, ContentStepsReachTheContactsAndTheNudge) {
  ContentTasks content;
  content.refresh_contacts_if_due(*e);
  content.nudge_announcements_fetch(*e);
  w.rt.run_until_idle();
  EXPECT_EQ(w.http.calls_to(kContactsSite), 1u);
  EXPECT_EQ(w.http.calls_to(kSite), 1u);
  // The clock has not moved since the nudge, so this also shows that a direct request is not held
  // to the nudge's minimum gap.
  content.request_announcements_fetch(*e, 0s);
  w.rt.run_until_idle();
  EXPECT_EQ(w.http.calls_to(kSite), 2u);
}

// The scheduler also fetches when nothing was requested, so a single pass at second 8 shows that
// the delayed first request was placed before the scheduler could ask for its own.
TEST_F(ContentTest, StartAsksForTheFirstFetchBeforeTheScheduler) {
  w.http.on(kSite, FakeHttpReply::ok(feed({})));
  auto times = record_times(kSite);
  start_content_tasks(*e, true);
  w.rt.advance(10s);
  EXPECT_EQ(*times, (std::vector<std::int64_t>{8}));
  EXPECT_EQ(w.http.calls_to(kShowcase), 1u);
}

}  // namespace
}  // namespace tovan::app
