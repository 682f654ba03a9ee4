/*
 * Drives update_task through fake HTTP, virtual time and a real updates folder, then reads the
 * outcome from the engine state, the log and the files on disk. A check saves an installation id,
 * asks the mirror for a manifest and turns to the code host if that fails. A newer version is
 * downloaded into a .part file and gets its final name once size, digest and signature hold. Tests
 * publish releases first and override single URLs afterwards, because the later reply for a URL
 * wins. The last tests cover the scheduler, the start-up clean-up and recovery from an exception.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <utility>

#include <algorithm>

#include "../support/engine_world.hpp"
#include "../support/update_release.hpp"
#include "tovan/app/update/update_task.hpp"

namespace tovan::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpReply;
using testing::Release;
namespace fs = std::filesystem;

constexpr char kMirror[] = "https://mirror.test/morvek-updates";
constexpr char kRepo[] = "acct/morvek-releases";

// Returns a copy of the source with that label; a mistyped label throws instead of letting a test
// run against the wrong host.
update::UpdateSource source(std::string_view label) {
  for (const auto& s : update::update_sources(kMirror, kRepo)) {
    if (s.label == label) return s;
  }
  throw std::logic_error("no such source");
}

// The initialisers depend on their order: the engine comes first, content is then installed into
// its steps, and announcements binds to the counter inside content. Moving one above what it uses
// would read an unbuilt member.
struct UpdateWorld : testing::EngineWorld {
  std::shared_ptr<Engine> e = build();
  std::shared_ptr<UpdateSettings> settings = [this] {
    auto s = std::make_shared<UpdateSettings>();
    s->key_text = testing::release_key().public_key_file;
    s->mirror_base = kMirror;
    s->repository_path = kRepo;
    s->updates_dir = dir.path / "updates";
    return s;
  }();
  // Counts the requests for announcements instead of fetching them, so a scheduler test can see
  // how often one was asked for.
  struct CountingContent : testing::TestContentSteps {
    void request_announcements_fetch(Engine&, std::chrono::seconds) override { ++asked; }
    int asked = 0;
  };
  std::shared_ptr<CountingContent> content = [this] {
    auto c = std::make_shared<CountingContent>();
    e->steps.content = c;
    return c;
  }();
  const int& announcements = content->asked;
  const update::UpdateSource owner = source("owner");
  const update::UpdateSource github = source("github");

  fs::path updates() const { return *settings->updates_dir; }
  // Runs one check to its end and returns the phase it leaves. The flag matters to the result: a
  // background check ends "idle" where one that was asked for would end "latest", "failed" or
  // "interrupted".
  std::string check(bool background = false) {
    rt.run(update_task(e, settings, background));
    return std::string(update_phase_name(state(*e).update.phase));
  }
  std::vector<std::string> lines_with(std::string_view part) const {
    std::vector<std::string> out;
    for (const auto& l : log.lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // Gives one entry per request to the URL, in order, with "-" for a request without a Range
  // header. The length of the list is therefore the request count too.
  std::vector<std::string> range_headers(const std::string& url) const {
    std::vector<std::string> out;
    for (const auto& c : http.calls()) {
      if (c.request.url != url) continue;
      std::string range = "-";
      for (const auto& [k, v] : c.request.headers) {
        if (k == "Range") range = v;
      }
      out.push_back(range);
    }
    return out;
  }
};

TEST(UpdateCheck, NoNewerVersionIsLatestWhenAskedAndIdleInTheBackground) {
  UpdateWorld w;
  // The running version is 1.1.4 as well, so an equal version does not count as newer.
  testing::publish(w.http, w.owner, testing::make_release("1.1.4", testing::installer_bytes(100)));
  EXPECT_EQ(w.check(false), "latest");
  EXPECT_EQ(w.check(true), "idle");
  EXPECT_EQ(w.lines_with("update_"), (std::vector<std::string>{"INFO update_check 0", "INFO update_bg 0"}));

  const auto s = w.state(*w.e);
  ASSERT_TRUE(s.settings.install_id);
  EXPECT_EQ(s.settings.install_id->size(), 32u);
  EXPECT_EQ(s.settings.install_id->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(s.settings.update_highest_seen, "1.1.4");
  EXPECT_FALSE(s.update.busy);
  EXPECT_FALSE(s.update.pending);
  // Both were saved; the second check kept the same installation id.
  const Persist saved = load_state(*w.e->store);
  EXPECT_EQ(saved.install_id, s.settings.install_id);
  EXPECT_EQ(saved.update_highest_seen, "1.1.4");
}

TEST(UpdateCheck, TheInstallationIdIsSavedBeforeAnyRequest) {
  UpdateWorld w;
  std::optional<std::string> saved_at_first_request;
  // The hook reads the store at the moment of the first request. Had the id been saved later, it
  // would record "none", whose four characters fail the length check below.
  w.http.on_send([&](const testing::FakeHttpCall&) {
    if (!saved_at_first_request) saved_at_first_request = load_state(*w.e->store).install_id.value_or("none");
  });
  w.check();
  ASSERT_TRUE(saved_at_first_request);
  EXPECT_EQ(saved_at_first_request->size(), 32u);
}

TEST(UpdateCheck, AnOfferedUpdateIsDownloadedVerifiedAndLeftReady) {
  UpdateWorld w;
  const Release r = testing::make_release("1.2.0", testing::installer_bytes(100'000));
  testing::publish(w.http, w.owner, r);
  FakeHttpReply chunked;
  // 100,000 bytes in steps of 7,000 make fourteen full chunks and a last one of 2,000, so the
  // download is put together from fifteen writes of uneven size.
  for (std::size_t at = 0; at < r.installer.size(); at += 7'000) chunked.chunks.push_back(r.installer.substr(at, 7'000));
  w.http.on(testing::installer_url_of(w.owner, r), chunked);

  EXPECT_EQ(w.check(), "ready");
  auto s = w.state(*w.e);
  EXPECT_EQ(s.update.percent, 100);
  ASSERT_TRUE(s.update.pending);
  EXPECT_EQ(s.update.pending->version, "1.2.0");
  EXPECT_FALSE(s.update.error);
  EXPECT_EQ(testing::slurp(w.updates() / r.name()), r.installer);
  EXPECT_EQ(testing::slurp(w.updates() / (r.name() + ".sig")), r.installer_sig);
  EXPECT_FALSE(fs::exists(w.updates() / (r.name() + ".part")));
  EXPECT_EQ(w.lines_with("update_"), (std::vector<std::string>{"INFO update_check 100"}));

  // A later check finds the installer in place and fetches it no more.
  EXPECT_EQ(w.check(), "ready");
  EXPECT_EQ(w.http.calls_to(testing::installer_url_of(w.owner, r)), 1u);
}

TEST(UpdateCheck, AnInstallerFailingItsSignatureLeavesNothingBehind) {
  UpdateWorld w;
  const Release r = testing::make_release("1.2.0", testing::installer_bytes(1'000));
  testing::publish(w.http, w.owner, r);
  // The whole body arrives; its signature is another file's.
  w.http.on(update::installer_url(w.owner, r.version, r.name() + ".sig"),
            FakeHttpReply::ok(testing::release_key().sign("other bytes")));
  EXPECT_EQ(w.check(), "failed");
  auto s = w.state(*w.e);
  EXPECT_EQ(s.update.percent, 0);
  EXPECT_EQ(s.update.error, "verify");
  EXPECT_FALSE(s.update.pending);
  EXPECT_EQ(w.lines_with("verification failed"),
            (std::vector<std::string>{"ERROR update download: verification failed: bad signature"}));
  // A file that arrived whole but failed verification is removed along with its partial. Keeping
  // the .part would let the next check resume from bytes already known to be wrong.
  EXPECT_FALSE(fs::exists(w.updates() / r.name()));
  EXPECT_FALSE(fs::exists(w.updates() / (r.name() + ".part")));
}

TEST(UpdateCheck, AMirrorThatTimesOutFallsBackToTheCodeHost) {
  UpdateWorld w;
  w.http.on(update::manifest_url(w.owner, "stable"), FakeHttpReply::failure(TransportError::Timeout));
  testing::publish(w.http, w.github, testing::make_release("1.1.4", testing::installer_bytes(10)));
  const auto before = w.rt.time.monotonic();
  EXPECT_EQ(w.check(), "latest");
  // The clock is virtual, so the 40 s are purely the waits between the four attempts on the
  // mirror.
  EXPECT_EQ(w.rt.time.monotonic() - before, 40s);  // 2 + 8 + 30
  EXPECT_EQ(w.http.calls_to(update::manifest_url(w.owner, "stable")), 4u);
  EXPECT_FALSE(w.state(*w.e).update.error);
  // The timeout is logged under the kind Network, and state carries no error because the second
  // source answered.
  EXPECT_EQ(w.lines_with("ERROR"), (std::vector<std::string>{"ERROR update check: owner: Network"}));
}

TEST(UpdateCheck, TwoRefusedManifestsFailWithTheFirstKind) {
  UpdateWorld w;
  // The mirror's release is signed with a key the settings do not hold, while the code host's is
  // refused over its schema. Each source fails for its own reason, and both reasons are logged.
  testing::publish(w.http, w.owner,
                   testing::make_release("1.2.0", testing::installer_bytes(10), {}, 1, testing::stranger_key()));
  testing::publish(w.http, w.github, testing::make_release("1.2.0", testing::installer_bytes(10), {}, 2));
  EXPECT_EQ(w.check(), "failed");
  EXPECT_EQ(w.state(*w.e).update.error, "verify");
  EXPECT_EQ(w.lines_with("ERROR"), (std::vector<std::string>{
                                       "ERROR update check: owner: Integrity(BadSignature)",
                                       "ERROR update check: github: Integrity(BadManifest(\"schema\"))",
                                   }));
  // The same failure in the background ends "idle", so a check nobody asked for does not show up
  // as failed.
  EXPECT_EQ(w.check(true), "idle");
}

TEST(UpdateCheck, WithoutAKeyUpdatesAreOffAndNothingIsFetched) {
  for (bool background : {false, true}) {
    UpdateWorld w;
    auto s = std::make_shared<UpdateSettings>(*w.settings);
    s->key_text = "";
    // check() passes the current settings pointer on each call, so replacing it here is enough;
    // the shared original stays unchanged.
    w.settings = s;
    EXPECT_EQ(w.check(background), "off");
    EXPECT_TRUE(w.http.calls().empty());
    EXPECT_EQ(w.views, 1);  // only the final phase; never "checking"
  }
}

TEST(UpdateCheck, ACheckAskedForWhileOneRunsIsDropped) {
  UpdateWorld w;
  w.http.on(update::manifest_url(w.owner, "stable"), FakeHttpReply::failure(TransportError::Timeout));
  auto first = w.rt.spawn(update_task(w.e, w.settings, false));
  // The first check is still in its retry waits when this one starts. The second must end at once
  // rather than queue: one log line and four mirror requests show that it did no work of its own.
  auto second = w.rt.spawn(update_task(w.e, w.settings, false));
  w.rt.advance(200s);
  EXPECT_TRUE(first->done && second->done);
  EXPECT_EQ(w.lines_with("update_check").size(), 1u);
  EXPECT_EQ(w.http.calls_to(update::manifest_url(w.owner, "stable")), 4u);
}

TEST(UpdateCheck, ACutDownloadResumesToTheSameBytes) {
  // The cuts fall after the first byte, in the middle and just before the last byte, the two ends
  // being where an off-by-one in the offset would show.
  for (std::size_t cut : {std::size_t{1}, std::size_t{5'000}, std::size_t{9'999}}) {
    SCOPED_TRACE(cut);
    UpdateWorld w;
    const Release r = testing::make_release("1.2.0", testing::installer_bytes(10'000));
    testing::publish(w.http, w.owner, r);
    const std::string url = testing::installer_url_of(w.owner, r);
    FakeHttpReply broken = FakeHttpReply::ok(r.installer.substr(0, cut));
    broken.fail_after_body = TransportError::Network;
    // Replies given with once are used up in order before the standing one. With a cut of 5,000,
    // the first attempt stores 5,000 bytes, the retry asks for "bytes=5000-", and the 206 brings
    // bytes 5000 to 9999.
    w.http.once(url, broken);
    w.http.once(url, FakeHttpReply{206,
                                   {{"Content-Range", fmt::format("bytes {}-9999/10000", cut)}},
                                   {r.installer.substr(cut)},
                                   {},
                                   {}});
    EXPECT_EQ(w.check(), "ready");
    EXPECT_EQ(testing::slurp(w.updates() / r.name()), r.installer);
    EXPECT_EQ(w.range_headers(url), (std::vector<std::string>{"-", fmt::format("bytes={}-", cut)}));
    EXPECT_EQ(w.lines_with("retry"), (std::vector<std::string>{"ERROR update download: network, retry 1 of 3"}));
  }
}

TEST(UpdateCheck, ResumeAnswersDecideBetweenAppendingAndStartingAgain) {
  struct Case {
    const char* name;
    FakeHttpReply first;
    // How many requests the installer URL should see; each of them carries the same Range header.
    std::size_t requests;
  };
  const Release r = testing::make_release("1.2.0", testing::installer_bytes(10'000));
  const std::string rest = r.installer.substr(4'000);
  // A 206 is appended when its range starts at byte 4,000, even if the total is unknown. A 200
  // holds the whole file, so it replaces the partial without a second request. A 206 with another
  // start, or with no Content-Range, cannot be placed: its body is discarded and the same range is
  // asked for again.
  const Case cases[] = {
      {"append", FakeHttpReply{206, {{"Content-Range", "bytes 4000-9999/10000"}}, {rest}, {}, {}}, 1},
      {"unknown total", FakeHttpReply{206, {{"Content-Range", "bytes 4000-9999/*"}}, {rest}, {}, {}}, 1},
      {"range ignored", FakeHttpReply::ok(r.installer), 1},
      {"wrong start", FakeHttpReply{206, {{"Content-Range", "bytes 3999-9999/10000"}}, {rest}, {}, {}}, 2},
      {"no content range", FakeHttpReply{206, {}, {rest}, {}, {}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateWorld w;
    testing::publish(w.http, w.owner, r);
    fs::create_directories(w.updates());
    // Stands for the partial of an earlier check, so the very first request is already a resume.
    testing::spit(w.updates() / (r.name() + ".part"), r.installer.substr(0, 4'000));
    const std::string url = testing::installer_url_of(w.owner, r);
    w.http.once(url, c.first);
    // Answers the second request in the two cases whose first reply is discarded.
    w.http.on(url, FakeHttpReply{206, {{"Content-Range", "bytes 4000-9999/10000"}}, {rest}, {}, {}});
    EXPECT_EQ(w.check(), "ready");
    EXPECT_EQ(testing::slurp(w.updates() / r.name()), r.installer);
    EXPECT_EQ(w.range_headers(url), std::vector<std::string>(c.requests, "bytes=4000-"));
  }
}

TEST(UpdateCheck, APartialAsLongAsTheInstallerIsFetchedAgainFromTheStart) {
  UpdateWorld w;
  const Release r = testing::make_release("1.2.0", testing::installer_bytes(3'000));
  testing::publish(w.http, w.owner, r);
  fs::create_directories(w.updates());
  // 3,500 bytes are on disk for an installer of 3,000, so there is nothing left to ask for. The
  // request must go out without a Range, and the filler would show in the final file if any of it
  // were kept.
  testing::spit(w.updates() / (r.name() + ".part"), std::string(3'500, 'x'));
  EXPECT_EQ(w.check(), "ready");
  EXPECT_EQ(w.range_headers(testing::installer_url_of(w.owner, r)), (std::vector<std::string>{"-"}));
  EXPECT_EQ(testing::slurp(w.updates() / r.name()), r.installer);
}

TEST(UpdateCheck, ABodyLongerThanTheInstallerFailsVerifyAndLeavesNothing) {
  UpdateWorld w;
  const Release r = testing::make_release("1.2.0", testing::installer_bytes(2'000));
  testing::publish(w.http, w.owner, r);
  // One byte too many, 2,001 instead of 2,000. This is caught as a size error, and the empty
  // folder shows that neither the partial nor a signature file stays.
  w.http.on(testing::installer_url_of(w.owner, r), FakeHttpReply::ok(r.installer + "!"));
  EXPECT_EQ(w.check(), "failed");
  const auto s = w.state(*w.e);
  EXPECT_EQ(s.update.error, "verify");
  EXPECT_FALSE(s.update.pending);
  EXPECT_EQ(w.lines_with("update download: owner"),
            (std::vector<std::string>{"ERROR update download: owner: Integrity(Size)"}));
  EXPECT_TRUE(fs::is_empty(w.updates()));
}

TEST(UpdateCheck, AnInstallerWithTheWrongDigestIsNeverKept) {
  UpdateWorld w;
  const std::string bytes = testing::installer_bytes(2'000);
  // The release is made with the digest of other text, so the download has the right length and
  // still fails on its hash.
  const Release r = testing::make_release("1.2.0", bytes, update::digest_hex("something else"));
  testing::publish(w.http, w.owner, r);
  EXPECT_EQ(w.check(), "failed");
  EXPECT_EQ(w.lines_with("verification failed"),
            (std::vector<std::string>{"ERROR update download: verification failed: installer hash mismatch"}));
  EXPECT_TRUE(fs::is_empty(w.updates()));
}

TEST(UpdateCheck, DownloadsCutEveryTimeEndInterruptedAndKeepThePartial) {
  UpdateWorld w;
  const Release r = testing::make_release("1.2.0", testing::installer_bytes(2'000));
  testing::publish(w.http, w.owner, r);
  // The reply is a 200 with the first 500 bytes, whatever range was asked for, so each retry
  // starts the file over. Appending four such answers would have left 2,000 bytes; the partial
  // must hold 500.
  FakeHttpReply broken = FakeHttpReply::ok(r.installer.substr(0, 500));
  broken.fail_after_body = TransportError::Network;
  w.http.on(testing::installer_url_of(w.owner, r), broken);
  // The code host only offers the same version's manifest, which fails.
  w.http.on(update::manifest_url(w.github, "stable"), FakeHttpReply::with_status(404));
  EXPECT_EQ(w.check(), "interrupted");
  EXPECT_EQ(w.state(*w.e).update.error, "network");
  EXPECT_EQ(w.lines_with("retry").size(), 3u);
  // Unlike a failed verification, a lost connection keeps the partial so that a later check can
  // resume from it.
  EXPECT_EQ(testing::slurp(w.updates() / (r.name() + ".part")), r.installer.substr(0, 500));
  EXPECT_EQ(w.check(true), "idle");
}

TEST(UpdateCheck, ADownloadWritesNoMoreOnceTheProgramEndsAndKeepsItsPart) {
  UpdateWorld w;
  const Release r = testing::make_release("1.2.0", testing::installer_bytes(2'000));
  testing::publish(w.http, w.owner, r);
  w.http.on(testing::installer_url_of(w.owner, r),
            FakeHttpReply{200, {}, {r.installer.substr(0, 700), r.installer.substr(700)}, {}, {}});
  w.http.on(update::manifest_url(w.github, "stable"), FakeHttpReply::with_status(404));
  fs::create_directories(w.updates());
  // The 200 reply would normally make the download start over and cut this file to nothing.
  // Finding the same 300 bytes afterwards shows that the transfer gave up before touching it.
  testing::spit(w.updates() / (r.name() + ".part"), r.installer.substr(0, 300));
  // The check itself is not one of the stopped tasks here: it goes on, and
  // only the transfer gives up.
  w.e->tasks->stop();
  EXPECT_EQ(w.check(), "interrupted");
  EXPECT_EQ(testing::slurp(w.updates() / (r.name() + ".part")), r.installer.substr(0, 300));
  EXPECT_FALSE(fs::exists(w.updates() / r.name()));
}

TEST(UpdateCheck, AManifestBelowTheHighestSeenIsLatestAndKeepsTheHigher) {
  UpdateWorld w;
  // 1.2.0 is newer than the running 1.1.4 but below a version already seen, so it is not offered
  // and the stored mark does not move down.
  w.rt.run(w.e->state.with([](EngineState& s) { s.settings.update_highest_seen = "1.3.0"; }));
  testing::publish(w.http, w.owner, testing::make_release("1.2.0", testing::installer_bytes(10)));
  EXPECT_EQ(w.check(), "latest");
  EXPECT_EQ(w.state(*w.e).settings.update_highest_seen, "1.3.0");
}

TEST(UpdateCheck, OnlyTheMirrorGoesThroughTheCoresDirectListener) {
  UpdateWorld w;
  w.rt.run(w.e->state.with([&](EngineState& s) {
    s.connection.controller = w.controllers.client;
    // 41234 is the port the mirror's client is expected to use below.
    s.connection.running = CoreOptions{"127.0.0.1:41001", "secret", 41234, 17890, false};
  }));
  // The mirror has to fail, or the code host would never be asked and its client never built.
  w.http.on(update::manifest_url(w.owner, "stable"), FakeHttpReply::with_status(503));
  testing::publish(w.http, w.github, testing::make_release("1.1.4", testing::installer_bytes(10)));
  EXPECT_EQ(w.check(), "latest");
  std::vector<HttpClientOptions> builds;
  for (const auto& b : w.http.builds()) {
    if (b.user_agent != kServiceUserAgent) builds.push_back(b);  // the engine's own client is not the updater's
  }
  // Two builds for two sources: retries against the mirror reuse its client. The assert also
  // guards the indexing that follows.
  ASSERT_EQ(builds.size(), 2u);
  EXPECT_EQ(builds[0].route, ProxyRoute::LocalPort);
  EXPECT_EQ(builds[0].port, 41234);
  EXPECT_EQ(builds[1].route, ProxyRoute::None);
  for (const auto& b : builds) {
    EXPECT_EQ(b.user_agent, "Morvek/1.1.4 (windows-x86_64)");
    EXPECT_FALSE(b.follow_redirects);
    EXPECT_EQ(b.read_timeout, 30s);
  }
}

TEST(UpdateCheck, ASourceWhoseClientCannotBeBuiltIsSkipped) {
  UpdateWorld w;
  // No core is running in this test, so the mirror has no local port to go through and both
  // sources lose their client. The check fails without a request and without an error kind, since
  // no transfer was tried.
  w.http.fail_builds(ProxyRoute::None);
  EXPECT_EQ(w.check(), "failed");
  EXPECT_FALSE(w.state(*w.e).update.error);
  EXPECT_TRUE(w.http.calls().empty());
}

TEST(UpdateScheduler, FirstCheckAfterTwoMinutesThenEveryTwelveHoursUnlessReady) {
  UpdateWorld w;
  testing::publish(w.http, w.owner, testing::make_release("1.1.4", testing::installer_bytes(10)));
  const std::string manifest = update::manifest_url(w.owner, "stable");
  // Spawned rather than run, because the scheduler keeps looping; the test moves the clock by hand
  // instead.
  w.rt.spawn(update_scheduler(w.e, w.settings));
  // Stops one second short of the two minutes, so the next step pins the exact moment of the first
  // check.
  w.rt.advance(119s);
  EXPECT_EQ(w.http.calls_to(manifest), 0u);
  w.rt.advance(1s);
  EXPECT_EQ(w.http.calls_to(manifest), 1u);
  EXPECT_EQ(w.announcements, 1);
  EXPECT_EQ(w.state(*w.e).update.phase, UpdatePhase::Idle);
  w.rt.advance(43'200s);
  EXPECT_EQ(w.http.calls_to(manifest), 2u);
  EXPECT_EQ(w.announcements, 2);

  // Set by hand to stand for a downloaded update. The next twelve-hour turn then skips the
  // manifest and the announcements alike.
  w.rt.run(w.e->state.with([](EngineState& s) { s.update.phase = UpdatePhase::Ready; }));
  w.rt.advance(43'200s);
  EXPECT_EQ(w.http.calls_to(manifest), 2u);
  EXPECT_EQ(w.announcements, 2);
}

}  // namespace
}  // namespace tovan::app

namespace tovan::app {
namespace {

TEST(UpdateTasks, TheStartUpCleanUpPrunesTheUpdatesFolderOfItsSettings) {
  UpdateWorld w;
  UpdateTasks tasks(w.settings);
  fs::create_directories(w.updates());
  testing::spit(w.updates() / "Morvek_1.2.0_x64-setup.exe", "old");
  testing::spit(w.updates() / "Morvek_1.3.0_x64-setup.exe.part", "fresh");
  // A newly written file gets the real clock's time, which need not match the virtual one. Setting
  // it to the virtual time makes the partial count as fresh.
  fs::last_write_time(w.updates() / "Morvek_1.3.0_x64-setup.exe.part",
                      std::chrono::file_clock::from_sys(w.rt.time.wall()));
  tasks.prune_update_dir(*w.e);
  EXPECT_FALSE(fs::exists(w.updates() / "Morvek_1.2.0_x64-setup.exe"));
  EXPECT_TRUE(fs::exists(w.updates() / "Morvek_1.3.0_x64-setup.exe.part"));
}

TEST(UpdateCheck, ACheckThatThrowsLeavesTheNextCheckFreeToRun) {
  UpdateWorld w;
  testing::publish(w.http, w.owner, testing::make_release("1.1.4", testing::installer_bytes(100)));
  bool fail = true;
  w.http.on_send([&](const testing::FakeHttpCall&) {
    // std::exchange returns the old value and clears the flag, so the first request throws and
    // later ones go through.
    if (std::exchange(fail, false)) throw std::runtime_error("transfer threw");
  });
  EXPECT_THROW(w.check(false), std::runtime_error);
  // Lets work still queued after the exception finish before the state is read.
  w.rt.run_until_idle();
  // If busy stayed set, each later check would be dropped as if another were still running.
  EXPECT_FALSE(w.state(*w.e).update.busy);
  EXPECT_EQ(w.check(false), "latest");
}

}  // namespace
}  // namespace tovan::app
