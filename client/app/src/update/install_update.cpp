/*
 * Runs the install command: it takes a snapshot of the pending update, verifies the downloaded
 * installer, starts it with elevation and then shuts the app down. The snapshot is taken under the
 * state lock, while the file work runs as one blocking job and reports back as an Attempt.
 * Refusals that need no disk access come first. After a successful start the order is fixed: take
 * the operation lock, stop the core, exit.
 */
#include "tovan/app/update/install_update.hpp"

#include <system_error>

#include "tovan/app/engine/conn_state.hpp"
#include "tovan/app/engine/view_push.hpp"
#include "tovan/app/runtime/blocking_pool.hpp"
#include "tovan/core/messages.hpp"
#include "tovan/core/version.hpp"

namespace tovan::app {

namespace fs = std::filesystem;

namespace {

CommandReply refuse(MessageCode code) { return tl::unexpected(message_text(code)); }

// The installer is gone or bad: nothing is pending any more.
asio::awaitable<void> reset_update_state(Engine& e) {
  co_await e.state.with([](EngineState& s) {
    s.update.drop_pending();
  });
  co_await emit_view(e);
}

// The command's own frame keeps the settings alive for the whole install.
asio::awaitable<CommandReply> install_body(CommandCall c, UpdateSettingsPtr settings,
                                           platform::Elevation& elevation) {
  auto installing = install_update(*c.e, *settings, elevation);
  co_return co_await std::move(installing);
}

// Unusable means the file was missing, failed its check or is no longer offered, and it is the one
// outcome that also deletes the installer. Declined and Failed keep the file, so the install can
// be tried again.
enum class Attempt { Unusable, Started, Declined, Failed };

// Opens, checks and starts the installer through one open file, so the file
// started is the file checked. Blocking.
Attempt open_check_and_launch(const TrustedKey& key, const update::Manifest& manifest, bool offered,
                              const fs::path& installer, const fs::path& signature,
                              platform::Elevation& elevation) {
  LaunchOutcome launched = LaunchOutcome::Failed;
  bool usable = false;
  {
    auto file = platform::open_for_reading(installer);
    if (file) {
      usable = offered && verify_installer_handle(key, manifest, *file, signature).has_value();
      if (usable) launched = launch_installer_elevated(elevation, installer, *file);
    }
  }
  // The inner scope has closed the file by now, because an open handle can block the removal on
  // Windows. A failed removal is ignored, since the outcome stays Unusable either way.
  if (!usable) {
    std::error_code ec;
    fs::remove(installer, ec);
    return Attempt::Unusable;
  }
  switch (launched) {
    case LaunchOutcome::Started: return Attempt::Started;
    case LaunchOutcome::Declined: return Attempt::Declined;
    case LaunchOutcome::Failed: break;
  }
  return Attempt::Failed;
}

}  // namespace

asio::awaitable<CommandReply> install_update(Engine& e, const UpdateSettings& settings,
                                             platform::Elevation& elevation) {
  struct Seen {
    std::optional<update::Manifest> pending;
    bool searching = false;
    std::string install_id;
    std::optional<std::string> highest_seen;
  };
  // Everything is copied in one locked step, so the checks below see values that belong together
  // and hold no lock while waiting.
  const Seen seen = co_await e.state.with([](EngineState& s) {
    return Seen{s.update.pending, s.finder.progress.has_value(), s.settings.install_id.value_or(""),
                s.settings.update_highest_seen};
  });
  if (seen.searching) co_return refuse(MessageCode::UpdateWaitsForLineCheck);
  if (!seen.pending) co_return refuse(MessageCode::NoUpdateReady);
  const TrustedKey key = update::load_trusted_key(settings.key_text);
  if (!settings.updates_dir) co_return refuse(MessageCode::UpdateDirFailed);

  const update::Manifest& manifest = *seen.pending;
  const fs::path installer = *settings.updates_dir / manifest.installer.name;
  const fs::path signature = *settings.updates_dir / manifest.installer.sig;
  std::optional<update::Version> highest;
  if (seen.highest_seen) highest = update::parse_version(*seen.highest_seen);
  // The decision is taken again at install time, because the highest seen version may have risen
  // since the download. Anything but Offer makes the file unusable, even with a good signature.
  const bool offered = update::update_decision(manifest, *update::parse_version(kAppVersion), highest,
                                               update::kChannel, update::rollout_bucket(seen.install_id)) ==
                       update::UpdateDecision::Offer;

  // The references point into this coroutine's frame, which stays suspended until the job has
  // ended.
  auto start = [&] { return open_check_and_launch(key, manifest, offered, installer, signature, elevation); };
  auto starting = runtime::run_blocking(e.ports.blocking, std::move(start));
  const Attempt attempt = co_await std::move(starting);
  switch (attempt) {
    case Attempt::Unusable:
      co_await reset_update_state(e);
      co_return refuse(MessageCode::UpdateVerifyFailed);
    case Attempt::Declined:
      co_return refuse(MessageCode::InstallCancelled);
    case Attempt::Failed:
      co_return refuse(MessageCode::InstallerFailed);
    case Attempt::Started:
      break;
  }
  // The operation lock is held until the coroutine ends, so no other holder of it can run between
  // stopping the core and the exit.
  auto op = co_await e.op_lock.lock();
  co_await need(e.steps.connection, "connection").stop_core(e);
  e.ports.app.exit(0);
  co_return std::string("null");
}

// The elevation object is captured by reference and must outlive the command table; the settings
// are shared.
void add_install_command(CommandBodies& b, UpdateSettingsPtr settings, platform::Elevation& elevation) {
  b.async["install_update"] = [settings = std::move(settings), &elevation](CommandCall c) {
    return install_body(std::move(c), settings, elevation);
  };
}

}  // namespace tovan::app
