/*
 * Sends install_update through a dispatcher and checks when the installer is started with
 * elevation and what is left behind when it is not. InstallWorld writes a signed release to the
 * updates directory and marks the update Ready; a test then spoils one condition and calls
 * install(), which runs the loop until the reply is there. The outcome is read from the reply, the
 * recorded elevation starts, the core stops and the app's exit calls. A successful run leaves one
 * stop under the operation lock and one exit.
 */
#include <gtest/gtest.h>

#include "../support/engine_world.hpp"
#include "../support/fake_elevation.hpp"
#include "../support/update_release.hpp"
#include "tovan/app/commands/dispatcher.hpp"
#include "tovan/app/update/install_update.hpp"
#include "tovan/core/messages.hpp"

namespace tovan::app {
namespace {

namespace fs = std::filesystem;

// An engine whose last check left a verified installer ready, and the
// command registered in a dispatcher as the program registers it.
// Records each stop of the core and whether it held the operation lock.
struct StopRecording : testing::TestConnectionSteps {
  explicit StopRecording(std::vector<std::string>& steps) : steps(steps) {}
  asio::awaitable<void> stop_core(Engine& en) override {
    // Putting the lock state into the text lets one comparison prove both how often the core was
    // stopped and that the lock was held.
    steps.push_back(en.op_lock.is_locked() ? "stop_core (locked)" : "stop_core");
    co_return;
  }
  std::vector<std::string>& steps;
};

struct InstallWorld : testing::EngineWorld {
  std::shared_ptr<Engine> e = build();
  testing::Release release = testing::make_release("1.2.0", testing::installer_bytes(20'000));
  // The tests change the key or the directory through this pointer after the command is
  // registered, and the command must see the change.
  std::shared_ptr<UpdateSettings> settings = [this] {
    auto s = std::make_shared<UpdateSettings>();
    s->key_text = testing::release_key().public_key_file;
    s->updates_dir = dir.path / "updates";
    return s;
  }();
  testing::RecordingElevation elevation;
  // Members are initialised in declaration order, and this initialiser passes settings and
  // elevation on, so both must stay declared above it.
  CommandDispatcher commands{rt.io.get_executor(), app, [this] {
                               CommandBodies b;
                               add_install_command(b, settings, elevation);
                               return b;
                             }()};
  std::vector<std::string> steps;

  InstallWorld() {
    commands.set_engine(e);
    fs::create_directories(*settings->updates_dir);
    testing::spit(installer(), release.installer);
    // The signature lies beside the installer, under the installer's full name with .sig added.
    testing::spit(*settings->updates_dir / (release.name() + ".sig"), release.installer_sig);
    // The pending manifest comes out of validation with the release's own signature instead of
    // being filled in by hand, so it matches the files just written.
    auto manifest = update::validate_manifest(update::load_trusted_key(settings->key_text), release.manifest,
                                              release.manifest_sig);
    rt.run(e->state.with([&](EngineState& s) {
      s.update.pending = *manifest;
      s.update.phase = UpdatePhase::Ready;
      s.update.percent = 100;
      s.settings.install_id = "00112233445566778899aabbccddeeff";
    }));
    e->steps.connection = std::make_shared<StopRecording>(steps);
  }
  fs::path installer() const { return *settings->updates_dir / release.name(); }
  // Throws when the loop goes idle without a reply, so a command that hangs fails the test instead
  // of an empty optional being read.
  CommandReply install() {
    std::optional<CommandReply> got;
    commands.call("install_update", "{}", [&](CommandReply r) { got = std::move(r); });
    rt.run_until_idle();
    if (!got) throw std::runtime_error("no answer");
    return *got;
  }
  std::vector<std::string> exits() const {
    std::vector<std::string> out;
    for (const auto& c : app.calls()) {
      if (c.what == "exit") out.push_back(c.b);
    }
    return out;
  }
};

// Builds a whole reply, so comparing with it fails on a success as well as on another error text.
CommandReply refused(MessageCode code) { return tl::unexpected(message_text(code)); }

TEST(InstallUpdate, RefusedBeforeAnythingIsTouched) {
  {
    InstallWorld w;
    // A default progress value is enough: its presence is what counts as a running line check.
    w.rt.run(w.e->state.with([](EngineState& s) { s.finder.progress = ProbeProgressState{}; }));
    EXPECT_EQ(w.install(), refused(MessageCode::UpdateWaitsForLineCheck));
  }
  {
    InstallWorld w;
    w.rt.run(w.e->state.with([](EngineState& s) { s.update.pending.reset(); }));
    EXPECT_EQ(w.install(), refused(MessageCode::NoUpdateReady));
  }
  {
    InstallWorld w;
    w.settings->updates_dir.reset();
    EXPECT_EQ(w.install(), refused(MessageCode::UpdateDirFailed));
    EXPECT_TRUE(w.elevation.starts.empty());
    // A missing directory costs the user nothing: the update stays Ready, unlike after a failed
    // verification.
    EXPECT_EQ(w.state(*w.e).update.phase, UpdatePhase::Ready);
  }
}

TEST(InstallUpdate, AnInstallerThatNoLongerChecksOutIsDeletedAndTheUpdateForgotten) {
  struct Case {
    const char* name;
    std::function<void(InstallWorld&)> spoil;
  };
  const Case cases[] = {
      {"a changed byte",
       [](InstallWorld& w) {
         std::string bytes = w.release.installer;
         // Flips one bit and keeps the length, so a comparison of sizes alone would not notice.
         bytes[123] ^= 1;
         testing::spit(w.installer(), bytes);
       }},
      {"still downloading", [](InstallWorld& w) { fs::remove(w.installer()); }},
      {"no longer offered",
       [](InstallWorld& w) {
         // The files stay intact here, but the pending 1.2.0 is below the highest version seen,
         // 1.3.0, and that alone must refuse it.
         w.rt.run(w.e->state.with([](EngineState& s) { s.settings.update_highest_seen = "1.3.0"; }));
       }},
      {"a build without a key", [](InstallWorld& w) { w.settings->key_text.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallWorld w;
    c.spoil(w);
    // Setting up may already have pushed views, so the test asks for more than this count and not
    // for a fixed number.
    const int views = w.views;
    EXPECT_EQ(w.install(), refused(MessageCode::UpdateVerifyFailed));
    EXPECT_FALSE(fs::exists(w.installer()));
    EXPECT_TRUE(w.elevation.starts.empty());
    const auto s = w.state(*w.e);
    EXPECT_EQ(s.update.phase, UpdatePhase::Idle);
    EXPECT_FALSE(s.update.pending);
    EXPECT_GT(w.views, views);
    EXPECT_TRUE(w.steps.empty());
  }
}

TEST(InstallUpdate, ADeclinedPromptKeepsEverythingForAnotherTry) {
  InstallWorld w;
  w.elevation.refuse = platform::OsError{platform::kErrorCancelled};
  EXPECT_EQ(w.install(), refused(MessageCode::InstallCancelled));
  // A cancelled prompt has its own message, and another start error gives the general one; neither
  // may delete the installer or stop the core.
  w.elevation.refuse = platform::OsError{platform::kErrorFileNotFound};
  EXPECT_EQ(w.install(), refused(MessageCode::InstallerFailed));
  EXPECT_TRUE(fs::exists(w.installer()));
  EXPECT_EQ(w.state(*w.e).update.phase, UpdatePhase::Ready);
  EXPECT_TRUE(w.steps.empty());
  EXPECT_TRUE(w.exits().empty());

  w.elevation.refuse.reset();
  EXPECT_EQ(w.install(), CommandReply(std::string("null")));
  // Refused starts are recorded too: two refusals and one success make three equal entries.
  EXPECT_EQ(w.elevation.starts,
            std::vector<std::string>(3, "<open file> /UPDATE /P /R"));
  // One entry after three attempts shows that the core is stopped only for the attempt whose start
  // succeeded.
  EXPECT_EQ(w.steps, (std::vector<std::string>{"stop_core (locked)"}));
  EXPECT_EQ(w.exits(), (std::vector<std::string>{"0"}));
}

}  // namespace
}  // namespace tovan::app
