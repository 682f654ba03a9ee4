#pragma once
// The self-update driver: the schedule, one check with its phases, and the
// resumable installer download that leaves a verified installer in the
// updates folder for the install command.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "tovan/app/engine/engine.hpp"
#include "tovan/app/outcome.hpp"
#include "tovan/app/update/installer.hpp"
#include "tovan/app/update/update_http.hpp"
#include "tovan/core/update.hpp"

namespace tovan::app {

inline constexpr std::chrono::seconds kFirstUpdateCheck{120};
inline constexpr std::chrono::seconds kUpdateInterval{43'200};
inline constexpr std::size_t kManifestCap = 16'384;
inline constexpr std::size_t kSignatureCap = 4'096;

// Where updates come from and go to. The defaults are the build's settings;
// tests put their own key and folders here.
struct UpdateSettings {
  std::string key_text{update::kTrustedKeyText};
  std::string mirror_base = update::default_mirror_base();
  std::string repository_path = update::default_repository_path();
  std::optional<std::filesystem::path> updates_dir = updates_dir_path();
};
using UpdateSettingsPtr = std::shared_ptr<const UpdateSettings>;

// Never ends: a background check 120 s after start and then every 12 hours,
// skipped while a verified installer waits.
asio::awaitable<void> update_scheduler(std::shared_ptr<Engine> e, UpdateSettingsPtr settings);

// Starts update_scheduler as a task of its own; returns at once.
void spawn_update_scheduler(Engine& e, UpdateSettingsPtr settings);

// One check; a check asked for while one runs is dropped. The outcome is the
// update phase (a background check shows no failure and no Latest).
asio::awaitable<void> update_task(std::shared_ptr<Engine> e, UpdateSettingsPtr settings, bool background);
// Starts update_task as a task of its own; returns at once.
void start_update_task(Engine& e, UpdateSettingsPtr settings, bool background);

// The update feature with the build's `settings`: the checks, their progress
// ticker, the rule-set refresh and the clean-up of the updates folder.
class UpdateTasks : public UpdateSteps {
 public:
  explicit UpdateTasks(UpdateSettingsPtr settings) : settings_(std::move(settings)) {}
  void start_update_check(Engine& e, bool background) override;
  void spawn_progress_ticker(Engine& e) override;
  asio::awaitable<void> rules_update_task(Engine& e) override;
  void prune_update_dir(Engine& e) override;

 private:
  UpdateSettingsPtr settings_;
};

struct UpdateCheckInput {
  std::string install_id;
  std::optional<std::string> highest_seen;
  bool direct = false;  // a running core's direct listener carries the mirror's traffic
  std::uint16_t port = 0;
};

// The check itself; returns the phase it ends in.
asio::awaitable<UpdatePhase> check_and_download_update(Engine& e, const UpdateSettings& settings,
                                                       UpdateCheckInput input);

// One attempt at the installer: resumes `partial` from its length with a
// range request when the server agrees, else starts again. `progress` gets
// each new whole percent. Once `stop` is requested (the program ends) it
// writes no more and fails as a cut transfer, the part kept. Blocking.
tl::expected<void, UpdateFailureKind> download_installer_attempt(const UpdateClient& client, const std::string& url,
                                                                 const std::filesystem::path& partial,
                                                                 std::uint64_t size,
                                                                 const std::function<void(unsigned)>& progress,
                                                                 std::stop_token stop = {});

}  // namespace tovan::app
