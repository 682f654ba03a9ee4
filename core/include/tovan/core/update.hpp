#pragma once
// The rules of the self-update that touch no network: the sources and their
// addresses, the signed manifest, versions, the offer decision with its staged
// rollout, the redirects a download may follow, resumed downloads, and the
// check of a downloaded installer.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "tovan/core/minisign.hpp"

// The public half of the release signing key, as the base64 form of the
// minisign public-key file (or the file's text). Empty: a placeholder build
// that can verify no update.
#ifndef TOVAN_UPDATE_PUBLIC_KEY
#define TOVAN_UPDATE_PUBLIC_KEY ""
#endif
#ifndef TOVAN_CODE_HOST
#define TOVAN_CODE_HOST "github.com"
#endif
#ifndef TOVAN_RELEASE_ASSET_HOST_1
#define TOVAN_RELEASE_ASSET_HOST_1 "objects.githubusercontent.com"
#endif
#ifndef TOVAN_RELEASE_ASSET_HOST_2
#define TOVAN_RELEASE_ASSET_HOST_2 "release-assets.githubusercontent.com"
#endif
#ifndef TOVAN_RELEASE_ACCOUNT
#define TOVAN_RELEASE_ACCOUNT "tovan-app"
#endif

namespace tovan::update {

inline constexpr std::string_view kTrustedKeyText = TOVAN_UPDATE_PUBLIC_KEY;
inline constexpr std::string_view kCodeHost = TOVAN_CODE_HOST;
inline constexpr std::array<std::string_view, 2> kReleaseAssetHosts = {TOVAN_RELEASE_ASSET_HOST_1,
                                                                       TOVAN_RELEASE_ASSET_HOST_2};
inline constexpr std::string_view kChannel = "stable";

inline constexpr std::size_t kMaxManifestBody = 16384;
inline constexpr std::uint64_t kMaxInstallerSize = 125829120;  // 120 MiB

// ---------------------------------------------------------------- versions

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; empty for a release
  bool operator==(const Version&) const = default;
};

std::optional<Version> parse_version(std::string_view text);
std::string format_version(const Version& v);
std::strong_ordering compare_versions(const Version& a, const Version& b);

// ---------------------------------------------------------------- sources

struct Mirror {
  std::string base;  // "https://host/path"
};
struct Repository {
  std::string path;  // "account/repository" on the code-hosting service
};

struct UpdateSource {
  std::variant<Mirror, Repository> location;
  std::vector<std::string> allowed_hosts;  // besides the source's own host
  std::string label;
  std::uint8_t priority = 0;
  bool enabled = true;
};

// "https://" + the service's control host + "/morvek-updates".
std::string default_mirror_base();
// The release repository's path on the code-hosting service.
std::string default_repository_path();

// "owner" (the mirror) first, then "github" (the repository).
std::vector<UpdateSource> update_sources(std::string_view mirror_base, std::string_view repository_path);
std::vector<UpdateSource> enabled_sources_by_priority(const std::vector<UpdateSource>& sources);
std::string manifest_url(const UpdateSource& source, std::string_view channel);
std::string installer_url(const UpdateSource& source, std::string_view version, std::string_view file_name);
std::string source_host(const UpdateSource& source);
// Whether an update download may follow a redirect to `target`: its
// `redirect_host` is the source's own host or one the source allows.
bool redirect_allowed(const UpdateSource& source, std::string_view target);
// The address a redirect's `Location` names, read against `base`, the address
// that answered: relative forms are filled in from it, the scheme is written
// in lower case, the fragment dropped. Nothing for an empty or unusable one.
std::optional<std::string> resolve_redirect(std::string_view base, std::string_view location);

// ---------------------------------------------------------------- manifest

struct Installer {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
  std::string sig;
  bool operator==(const Installer&) const = default;
};

struct Manifest {
  std::uint32_t schema = 0;
  std::string product;
  std::string version;  // as written
  std::string channel;
  std::uint8_t rollout = 0;
  std::optional<std::string> min_supported;
  bool allow_downgrades = false;
  std::optional<std::string> pub_date;
  std::string notes;
  Installer installer;
  bool operator==(const Manifest&) const = default;
};

struct UpdateError {
  enum class Kind { NoKey, BadSignature, BadManifest, Size, Hash, TooLarge };
  Kind kind = Kind::BadSignature;
  std::string rule;  // BadManifest: the rule that failed
  bool operator==(const UpdateError&) const = default;
};

std::string update_error_text(const UpdateError& e);
std::string_view update_error_name(UpdateError::Kind kind);

std::optional<minisign::PublicKey> load_trusted_key(std::string_view key_text);
std::optional<std::string> minisign_text(std::string_view text);
tl::expected<void, UpdateError> verify_signature(const minisign::PublicKey& key, std::string_view data,
                                                 std::string_view signature_text);

// The JSON reading alone; any fault gives none (its detail is not kept).
std::optional<Manifest> parse_manifest(std::string_view body);
tl::expected<Manifest, UpdateError> validate_manifest(const std::optional<minisign::PublicKey>& key,
                                                      std::string_view body, std::string_view signature_text);

// ---------------------------------------------------------------- decision

enum class UpdateDecision : std::uint8_t {
  Offer = 0,
  UpToDate = 1,
  BelowHighestSeen = 2,
  OtherChannel = 3,
  OutsideRollout = 4,
  ManualOnly = 5,
};
std::string_view update_decision_name(UpdateDecision d);

// `manifest` must have passed validate_manifest.
UpdateDecision update_decision(const Manifest& manifest, const Version& own, const std::optional<Version>& highest_seen,
                               std::string_view channel, unsigned rollout_bucket);
Version highest_seen_version(const Manifest& manifest, const std::optional<Version>& stored);
unsigned rollout_bucket(std::string_view install_id);

// ---------------------------------------------------------------- downloads

enum class RangeAnswer : std::uint8_t { Append = 0, StartAgain = 1, Fail = 2 };
RangeAnswer check_range_response(std::uint16_t status, const std::optional<std::string>& content_range,
                                 std::uint64_t on_disk, std::uint64_t expected_total);

tl::expected<void, UpdateError> check_installer(const std::optional<minisign::PublicKey>& key,
                                                const Manifest& manifest, std::string_view bytes,
                                                std::string_view signature_text);

std::array<unsigned char, 32> sha256_bytes(std::string_view bytes);
std::string digest_hex(std::string_view bytes);

}  // namespace tovan::update
