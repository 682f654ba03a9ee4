/*
 * Finds and prunes the updates folder, verifies a downloaded installer and launches it. The verify
 * functions form a chain: the path version opens the file, the handle version reads the signature
 * text, and the bytes version reads the installer and hands it to the signature check. Callers
 * enter at the level that matches what they already hold. Launching takes the same open handle
 * that was verified.
 */
#include "tovan/app/update/installer.hpp"

#include <system_error>

#include "tovan/core/utf8.hpp"
#include "tovan/platform/file_read.hpp"
#include "tovan/platform/paths.hpp"

namespace tovan::app {

namespace fs = std::filesystem;

namespace {

UpdateError error_of(UpdateError::Kind kind) { return UpdateError{kind, {}}; }

// Tells whether a partial download is young enough to be kept for resuming. An unreadable time
// counts as old, so such a file gets pruned.
bool is_recent(const fs::directory_entry& entry, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  const auto written = entry.last_write_time(ec);
  if (ec) return false;
  const auto at = std::chrono::file_clock::to_sys(written);
  // A time in the future is as good as unreadable.
  return at <= now && now - at < kPartialMaxAge;
}

}  // namespace

std::optional<fs::path> updates_dir_path() {
  auto base = platform::local_data_folder();
  if (!base) return std::nullopt;
  return *base / kUpdatesFolderName;
}

// Removes finished installers, signatures and stale partial files alike; only folders and recent
// partial files survive. A missing folder is no error, and a file that can't be removed is
// skipped.
void prune_update_dir(const fs::path& folder, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const auto& entry : it) {
    if (entry.path().extension() == kPartialExtension && is_recent(entry, now)) continue;
    // Only files go; a folder in here stays.
    if (entry.is_directory(ec)) continue;
    fs::remove(entry.path(), ec);
  }
}

// The length must match the manifest before anything is read, so a file of the wrong size never
// gets loaded into memory.
tl::expected<void, UpdateError> verify_installer_bytes(const TrustedKey& key, const update::Manifest& manifest,
                                                       const platform::FileHandle& installer,
                                                       std::string_view signature_text) {
  auto length = platform::file_length(installer);
  if (!length || *length != manifest.installer.size) return tl::unexpected(error_of(UpdateError::Kind::Size));
  auto bytes = platform::read_from_start(installer, *length);
  if (!bytes) return tl::unexpected(error_of(UpdateError::Kind::Size));
  return update::check_installer(key, manifest, *bytes, signature_text);
}

// The size is compared first because it is cheap and spares reading the signature for a file that
// can't pass.
tl::expected<void, UpdateError> verify_installer_handle(const TrustedKey& key, const update::Manifest& manifest,
                                                        const platform::FileHandle& installer,
                                                        const fs::path& signature) {
  auto length = platform::file_length(installer);
  if (!length || *length != manifest.installer.size) return tl::unexpected(error_of(UpdateError::Kind::Size));
  auto text = platform::read_file(signature);
  if (!text || !utf8::valid(*text)) return tl::unexpected(error_of(UpdateError::Kind::BadSignature));
  return verify_installer_bytes(key, manifest, installer, *text);
}

tl::expected<void, UpdateError> verify_installer_file(const TrustedKey& key, const update::Manifest& manifest,
                                                      const fs::path& installer, const fs::path& signature) {
  auto file = platform::open_for_reading(installer);
  if (!file) return tl::unexpected(error_of(UpdateError::Kind::Size));
  return verify_installer_handle(key, manifest, *file, signature);
}

// A relative path is refused, as its meaning would depend on the current directory. Only the
// cancelled error code counts as Declined; a child without a valid handle is a failure.
LaunchOutcome launch_installer_elevated(platform::Elevation& elevation, const fs::path& installer,
                                        const platform::FileHandle& open_installer) {
  if (!installer.is_absolute()) return LaunchOutcome::Failed;
  auto child = elevation.launch_file(open_installer, kInstallerArgs);
  if (child) return child->valid() ? LaunchOutcome::Started : LaunchOutcome::Failed;
  return child.error().code == platform::kErrorCancelled ? LaunchOutcome::Declined : LaunchOutcome::Failed;
}

}  // namespace tovan::app
