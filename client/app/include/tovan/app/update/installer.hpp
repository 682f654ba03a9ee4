#pragma once
// The updates folder and its clean-up, the check of a downloaded installer
// against its validated manifest, and the elevated start of the installer.
// All of it blocks on files or the shell.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "tovan/app/outcome.hpp"
#include "tovan/core/update.hpp"
#include "tovan/platform/elevation.hpp"
#include "tovan/platform/file_handle.hpp"

namespace tovan::app {

inline constexpr std::string_view kUpdatesFolderName = "updates";
inline constexpr std::string_view kPartialExtension = ".part";
inline constexpr std::chrono::seconds kPartialMaxAge{604'800};  // 7 days

// The installer's own arguments for an in-place update.
inline const std::vector<std::string> kInstallerArgs{"/UPDATE", "/P", "/R"};

using TrustedKey = std::optional<minisign::PublicKey>;

// The updates folder in the user's local application data; none when that
// cannot be resolved. Not created here.
std::optional<std::filesystem::path> updates_dir_path();

// Deletes every file of the folder except partial downloads modified less
// than seven days before `now`. Failures are skipped.
void prune_update_dir(const std::filesystem::path& folder, std::chrono::system_clock::time_point now);

// The installer file against the manifest and its signature file. A file
// that cannot be opened or read, or of the wrong length, is `Size`; a
// missing or unreadable signature file is `BadSignature`.
tl::expected<void, UpdateError> verify_installer_file(const TrustedKey& key, const update::Manifest& manifest,
                                                      const std::filesystem::path& installer,
                                                      const std::filesystem::path& signature);
// The same through a file the caller keeps open until the installer runs.
tl::expected<void, UpdateError> verify_installer_handle(const TrustedKey& key, const update::Manifest& manifest,
                                                        const platform::FileHandle& installer,
                                                        const std::filesystem::path& signature);
// The same with the signature text at hand.
tl::expected<void, UpdateError> verify_installer_bytes(const TrustedKey& key, const update::Manifest& manifest,
                                                       const platform::FileHandle& installer,
                                                       std::string_view signature_text);

enum class LaunchOutcome : std::uint8_t { Started = 0, Declined = 1, Failed = 2 };

// Starts the checked, still open installer raised with kInstallerArgs and
// does not wait for it. A path that is not absolute is never started.
LaunchOutcome launch_installer_elevated(platform::Elevation& elevation, const std::filesystem::path& installer,
                                        const platform::FileHandle& open_installer);

}  // namespace tovan::app
