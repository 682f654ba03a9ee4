/*
 * Takes an update from its source address to a checked installer. An UpdateSource gives the
 * manifest and installer URLs, resolve_redirect turns a Location value into an absolute address,
 * and redirect_allowed judges that address against the source. validate_manifest turns the
 * downloaded bytes into a Manifest, which update_decision weighs against the running version, the
 * highest version seen and the rollout bucket. check_installer then ties the downloaded installer
 * to that same Manifest. Nothing is stored here: the highest version seen and the bytes already on
 * disk are passed in by the caller.
 */
#include "tovan/core/update.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "tovan/core/digest.hpp"
#include "tovan/core/endpoints.hpp"
#include "tovan/core/hex.hpp"
#include "tovan/core/json.hpp"
#include "tovan/core/url_policy.hpp"
#include "tovan/core/utf8.hpp"

namespace tovan::update {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Plain decimal digits into 64 bits; none on overflow or any other byte.
std::optional<std::uint64_t> read_u64(std::string_view digits) {
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars reports an error for 18446744073709551616, one past the 64-bit maximum, so a number
  // that is too long becomes none instead of a wrapped value.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// Empty parts are kept and there is always at least one: "1..2" gives "1", "" and "2", and an
// empty text gives one empty part. parse_version relies on this to refuse doubled or trailing
// dots. The parts are views into text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Lets a mirror base be written with or without a final slash and still join to a path with
// exactly one.
std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string repository_prefix(const Repository& r) { return fmt::format("https://{}/{}", kCodeHost, r.path); }

// ---- manifest reading

using json::Value;

// Leaves out untouched on failure. The range test comes before the cast, so with an 8-bit T the
// number 256 is refused instead of turning into 0.
template <class T>
bool read_uint(const Value* v, T& out) {
  const std::uint64_t* u = v ? v->if_uint() : nullptr;
  if (u == nullptr || v->is_big_integer() || *u > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(*u);
  return true;
}

bool read_string(const Value* v, std::string& out) {
  const std::string* s = v ? v->if_string() : nullptr;
  if (s == nullptr) return false;
  out = *s;
  return true;
}

// Absent and null both read as none.
bool read_optional_string(const Value* v, std::optional<std::string>& out) {
  if (v == nullptr || v->is_null()) {
    out.reset();
    return true;
  }
  // The string has to exist before read_string can fill it. On a wrong type it stays set but
  // empty, and parse_manifest then drops the whole Manifest.
  out.emplace();
  return read_string(v, *out);
}

// Checks only that the four fields are there with the right types. Their contents are judged later
// in validate_manifest.
bool read_installer(const Value* v, Installer& out) {
  if (v == nullptr || v->if_object() == nullptr) return false;
  return read_string(v->find("name"), out.name) && read_uint(v->find("size"), out.size) &&
         read_string(v->find("sha256"), out.sha256) && read_string(v->find("sig"), out.sig);
}

// Capitals are refused because check_installer compares this text byte for byte with the
// lower-case output of digest_hex.
bool is_lower_hex64(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); });
}

UpdateError bad_manifest(std::string_view rule) { return {UpdateError::Kind::BadManifest, std::string(rule)}; }

// Uses the parsed version, so a manifest version of "v1.2.3" still leads to
// "Morvek_1.2.3_x64-setup.exe".
std::string installer_name_for(const Version& v) { return "Morvek_" + format_version(v) + "_x64-setup.exe"; }

}  // namespace

// ---------------------------------------------------------------- versions

std::optional<Version> parse_version(std::string_view text) {
  // Surrounding white space and any number of leading lower-case "v" letters are dropped before
  // the numbers are read.
  text = utf8::trim(text);
  while (text.starts_with('v')) text.remove_prefix(1);
  // Only the first dash divides the text: "1.2.3-rc-1" has the core "1.2.3" and the single
  // identifier "rc-1".
  const std::size_t dash = text.find('-');
  const auto core = split(text.substr(0, dash), '.');
  if (core.size() != 3) return std::nullopt;
  Version v;
  std::uint64_t* slots[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    // A number may have only one spelling: "0.2.3" passes and "01.2.3" does not. Pre-release
    // identifiers are not held to this.
    if (core[i].size() > 1 && core[i].front() == '0') return std::nullopt;
    const auto n = read_u64(core[i]);
    if (!n) return std::nullopt;
    *slots[i] = *n;
  }
  if (dash != std::string_view::npos) {
    for (std::string_view id : split(text.substr(dash + 1), '.')) {
      // "1.2.3-" splits into one empty identifier and is refused here. A "+" is no identifier
      // character, so a build suffix after a pre-release fails too.
      if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  return v;
}

// The reverse of parse_version, without the blanks and "v" prefixes it skipped: " v1.2.3-rc.1"
// comes back as "1.2.3-rc.1".
std::string format_version(const Version& v) {
  std::string out = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
  for (std::size_t i = 0; i < v.pre.size(); ++i) {
    out += i == 0 ? '-' : '.';
    out += v.pre[i];
  }
  return out;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // The operands are swapped on purpose. For 1.0.0 against 1.0.0-rc.1 this compares 2 with 0 and
  // gives greater; two plain releases compare 0 with 0 and are equal.
  if (a.pre.empty() || b.pre.empty()) return b.pre.size() <=> a.pre.size();  // a release is above its pre-releases
  const std::size_t shared = std::min(a.pre.size(), b.pre.size());
  for (std::size_t i = 0; i < shared; ++i) {
    // Identifiers made of digits compare as numbers, so rc.10 is above rc.9, where text order
    // would put it below. Digits that overflow 64 bits read as none and are ordered as text.
    const auto na = read_u64(a.pre[i]);
    const auto nb = read_u64(b.pre[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (na && nb) {
      c = *na <=> *nb;
    } else if (na || nb) {
      // A number ranks below a word, so 1.0.0-1 comes before 1.0.0-alpha.
      c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = a.pre[i].compare(b.pre[i]) <=> 0;
    }
    if (c != 0) return c;
  }
  // With every shared identifier equal the longer list wins: 1.0.0-rc is below 1.0.0-rc.1.
  return a.pre.size() <=> b.pre.size();
}

// ---------------------------------------------------------------- sources

std::string default_mirror_base() { return fmt::format("https://{}/morvek-updates", endpoints::control_host); }
std::string default_repository_path() { return fmt::format("{}/morvek-releases", TOVAN_RELEASE_ACCOUNT); }

// The mirror has no extra hosts, so its redirects must stay on its own host. The repository also
// lists the release asset hosts, since its downloads are redirected there. The lower priority
// number is placed first by enabled_sources_by_priority.
std::vector<UpdateSource> update_sources(std::string_view mirror_base, std::string_view repository_path) {
  std::vector<std::string> github_hosts{std::string(kCodeHost)};
  for (auto h : kReleaseAssetHosts) github_hosts.emplace_back(h);
  return {
      UpdateSource{Mirror{std::string(mirror_base)}, {}, "owner", 0, true},
      UpdateSource{Repository{std::string(repository_path)}, std::move(github_hosts), "github", 1, true},
  };
}

std::vector<UpdateSource> enabled_sources_by_priority(const std::vector<UpdateSource>& sources) {
  std::vector<UpdateSource> out;
  std::copy_if(sources.begin(), sources.end(), std::back_inserter(out), [](const auto& s) { return s.enabled; });
  // The sort is stable, so sources with the same priority keep the order in which they were given.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.priority < b.priority; });
  return out;
}

// Only a mirror has the channel in its path. A repository serves the manifest of its latest
// release whatever channel is asked for, so update_decision has to compare the channel afterwards.
std::string manifest_url(const UpdateSource& source, std::string_view channel) {
  if (const auto* m = std::get_if<Mirror>(&source.location)) {
    return fmt::format("{}/{}/manifest.json", strip_trailing_slashes(m->base), channel);
  }
  return repository_prefix(std::get<Repository>(source.location)) + "/releases/latest/download/manifest.json";
}

// The repository form puts its own "v" before the version, so pass it bare: "1.2.3" leads to the
// tag "v1.2.3". A mirror keeps the installers of all channels in one folder and finds them by file
// name alone.
std::string installer_url(const UpdateSource& source, std::string_view version, std::string_view file_name) {
  if (const auto* m = std::get_if<Mirror>(&source.location)) {
    return fmt::format("{}/files/{}", strip_trailing_slashes(m->base), file_name);
  }
  return fmt::format("{}/releases/download/v{}/{}", repository_prefix(std::get<Repository>(source.location)),
                     version, file_name);
}

std::string source_host(const UpdateSource& source) {
  const auto* m = std::get_if<Mirror>(&source.location);
  std::string_view rest = m ? std::string_view(m->base) : std::string_view();
  // Owns the text that rest points into for a repository, so it has to live until the return.
  const std::string repo = m ? std::string() : fmt::format("https://{}/", kCodeHost);
  if (!m) rest = repo;
  while (rest.starts_with("https://")) rest.remove_prefix(8);
  return std::string(rest.substr(0, rest.find_first_of(":/")));
}

bool redirect_allowed(const UpdateSource& source, std::string_view target) {
  const auto host = redirect_host(target);
  if (!host) return false;
  return *host == source_host(source) ||
         std::find(source.allowed_hosts.begin(), source.allowed_hosts.end(), *host) != source.allowed_hosts.end();
}

namespace {

bool is_scheme(std::string_view s) {
  // The cast matters: isalpha is undefined for a negative char, which a byte above 0x7F can be.
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// "." and ".." segments of an absolute path, taken out.
std::string without_dot_segments(std::string_view path) {
  std::vector<std::string_view> kept;
  // Starts at 1 to step over the leading slash, so path must begin with one. "/a/./b/../c" keeps
  // "a" and "c" and becomes "/a/c". A final slash yields an empty last segment, which is kept so
  // that "/a/" does not lose it.
  for (std::size_t at = 1;;) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view segment = path.substr(at, end - at);
    const bool last = end == path.size();
    // A ".." with nothing left to remove is simply dropped, so "/../a" becomes "/a" and cannot
    // climb above the root.
    if (segment == ".." && !kept.empty()) kept.pop_back();
    if (segment != "." && segment != "..") {
      kept.push_back(segment);
    } else if (last) {
      kept.emplace_back();  // "/a/b/.." names the folder "/a/"
    }
    if (last) break;
    at = end + 1;
  }
  std::string out;
  for (const auto& segment : kept) {
    out += '/';
    out += segment;
  }
  return out.empty() ? std::string("/") : out;
}

}  // namespace

std::optional<std::string> resolve_redirect(std::string_view base, std::string_view location) {
  location = utf8::trim(location);
  // A fragment is not part of a request. A location of only "#x" becomes empty and gives none.
  location = location.substr(0, location.find('#'));
  if (location.empty()) return std::nullopt;
  const std::size_t colon = location.find(':');
  // A colon marks a scheme only when it comes before any slash or question mark, so "a/b:c" stays
  // a relative path. With neither present find_first_of returns npos, which is above every
  // position.
  if (colon != std::string_view::npos && colon < location.find_first_of("/?") &&
      is_scheme(location.substr(0, colon))) {
    std::string out(location);
    std::transform(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(colon), out.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return out;
  }

  const std::size_t scheme_end = base.find("://");
  if (scheme_end == std::string_view::npos || !is_scheme(base.substr(0, scheme_end))) return std::nullopt;
  base = base.substr(0, base.find('#'));
  const std::size_t path_at = std::min(base.find_first_of("/?", scheme_end + 3), base.size());
  const std::string_view origin = base.substr(0, path_at);
  const std::string_view base_rest = base.substr(path_at);
  // The base query is cut off here so that a slash inside it cannot be mistaken for the last
  // folder below.
  const std::string_view base_path = base_rest.substr(0, base_rest.find('?'));
  // A location such as "//other/x" names a new host and takes over only the scheme of the base.
  if (location.starts_with("//")) return fmt::format("{}:{}", base.substr(0, scheme_end), location);
  if (location.starts_with("?")) return fmt::format("{}{}{}", origin, base_path.empty() ? "/" : base_path, location);

  const std::size_t query_at = std::min(location.find('?'), location.size());
  // Set aside before the dot segments are removed, so that "x?p=/../y" keeps its query unchanged.
  const std::string_view query = location.substr(query_at);
  std::string path(location.substr(0, query_at));
  if (!path.starts_with("/")) {
    const std::size_t dir_end = base_path.rfind('/');
    path.insert(0, dir_end == std::string_view::npos ? std::string_view("/") : base_path.substr(0, dir_end + 1));
  }
  return fmt::format("{}{}{}", origin, without_dot_segments(path), query);
}

// ---------------------------------------------------------------- errors

std::string_view update_error_name(UpdateError::Kind kind) {
  switch (kind) {
    case UpdateError::Kind::NoKey: return "NoKey";
    case UpdateError::Kind::BadSignature: return "BadSignature";
    case UpdateError::Kind::BadManifest: return "BadManifest";
    case UpdateError::Kind::Size: return "Size";
    case UpdateError::Kind::Hash: return "Hash";
    case UpdateError::Kind::TooLarge: return "TooLarge";
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets the compiler
  // warn when a new Kind is not handled above.
  return "BadManifest";
}

std::string update_error_text(const UpdateError& e) {
  switch (e.kind) {
    case UpdateError::Kind::NoKey: return "no trusted key (placeholder build)";
    case UpdateError::Kind::BadSignature: return "bad signature";
    case UpdateError::Kind::BadManifest: return "bad manifest: " + e.rule;
    case UpdateError::Kind::Size: return "installer size mismatch";
    case UpdateError::Kind::Hash: return "installer hash mismatch";
    case UpdateError::Kind::TooLarge: return "too large";
  }
  return "bad manifest: " + e.rule;
}

// ---------------------------------------------------------------- signatures

std::optional<minisign::PublicKey> load_trusted_key(std::string_view key_text) {
  return minisign::load_public_key(key_text);
}

std::optional<std::string> minisign_text(std::string_view text) { return minisign::normalise_text(text); }

tl::expected<void, UpdateError> verify_signature(const minisign::PublicKey& key, std::string_view data,
                                                 std::string_view signature_text) {
  // verify hands back an error or nothing, so a value here means failure. Every error except
  // TooLarge is reported as BadSignature, so callers cannot tell the causes apart.
  if (const auto e = minisign::verify(key, data, signature_text)) {
    return tl::unexpected(UpdateError{
        *e == minisign::VerifyError::TooLarge ? UpdateError::Kind::TooLarge : UpdateError::Kind::BadSignature, {}});
  }
  return {};
}

// ---------------------------------------------------------------- manifest

std::optional<Manifest> parse_manifest(std::string_view body) {
  const auto value = json::parse_strict(body);
  // Repeated keys are refused because two readers could each pick a different one of the values.
  if (!value || value->if_object() == nullptr || json::has_repeated_key(*value)) return std::nullopt;
  const Value& v = *value;
  Manifest m;
  const Value* notes = v.find("notes");
  const Value* allow = v.find("allow_downgrades");
  // min_supported and pub_date may be absent or null, while notes may be absent but must be a
  // string when present. allow_downgrades has to be there as a boolean, which is what makes the
  // dereference after this block valid. Other keys are not looked at.
  if (!read_uint(v.find("schema"), m.schema) || !read_string(v.find("product"), m.product) ||
      !read_string(v.find("version"), m.version) || !read_string(v.find("channel"), m.channel) ||
      !read_uint(v.find("rollout"), m.rollout) || !read_optional_string(v.find("min_supported"), m.min_supported) ||
      allow == nullptr || allow->if_bool() == nullptr || !read_optional_string(v.find("pub_date"), m.pub_date) ||
      (notes != nullptr && !read_string(notes, m.notes)) || !read_installer(v.find("installer"), m.installer)) {
    return std::nullopt;
  }
  m.allow_downgrades = *allow->if_bool();
  return m;
}

// The order matters: the size limit comes before the signature work, and the JSON is parsed only
// after the signature holds. The signature covers the raw bytes, so body must be passed exactly as
// downloaded. The first broken rule ends the check and is named in the error.
tl::expected<Manifest, UpdateError> validate_manifest(const std::optional<minisign::PublicKey>& key,
                                                      std::string_view body, std::string_view signature_text) {
  using K = UpdateError::Kind;
  if (!key) return tl::unexpected(UpdateError{K::NoKey, {}});
  if (body.size() > kMaxManifestBody) return tl::unexpected(UpdateError{K::TooLarge, {}});
  if (auto ok = verify_signature(*key, body, signature_text); !ok) return tl::unexpected(ok.error());
  auto m = parse_manifest(body);
  if (!m) return tl::unexpected(bad_manifest("json"));
  if (m->schema != 1 || m->product != "morvek") return tl::unexpected(bad_manifest("schema"));
  const auto version = parse_version(m->version);
  if (!version) return tl::unexpected(bad_manifest("version"));
  // update_decision skips a minimum it cannot read, so a malformed one has to be stopped here.
  if (m->min_supported && !parse_version(*m->min_supported)) return tl::unexpected(bad_manifest("min_supported"));
  if (m->allow_downgrades) return tl::unexpected(bad_manifest("allow_downgrades"));
  if (m->rollout > 100 || m->channel.empty()) return tl::unexpected(bad_manifest("rollout/channel"));
  // Binds the file name to the version: 1.2.3 with "Morvek_1.2.2_x64-setup.exe" fails. As the name
  // must equal one built here, it cannot carry a path either.
  const std::string name = installer_name_for(*version);
  if (m->installer.name != name || m->installer.sig != name + ".sig") {
    return tl::unexpected(bad_manifest("installer name"));
  }
  if (m->installer.size == 0 || m->installer.size > kMaxInstallerSize) {
    return tl::unexpected(bad_manifest("installer size"));
  }
  if (!is_lower_hex64(m->installer.sha256)) return tl::unexpected(bad_manifest("installer sha256"));
  return std::move(*m);
}

// ---------------------------------------------------------------- decision

std::string_view update_decision_name(UpdateDecision d) {
  switch (d) {
    case UpdateDecision::Offer: return "Offer";
    case UpdateDecision::UpToDate: return "UpToDate";
    case UpdateDecision::BelowHighestSeen: return "BelowHighestSeen";
    case UpdateDecision::OtherChannel: return "OtherChannel";
    case UpdateDecision::OutsideRollout: return "OutsideRollout";
    case UpdateDecision::ManualOnly: return "ManualOnly";
  }
  return "UpToDate";
}

UpdateDecision update_decision(const Manifest& manifest, const Version& own, const std::optional<Version>& highest_seen,
                               std::string_view channel, unsigned bucket) {
  // A validated manifest's version always reads; a release above everything
  // would be the wrong fallback, so an unreadable one is never offered.
  const auto offered = parse_version(manifest.version);
  if (channel != manifest.channel) return UpdateDecision::OtherChannel;
  if (!offered) return UpdateDecision::UpToDate;
  // Tested before the own version, so with 1.0.0 running and 1.3.0 seen, an offer of 1.2.0 is
  // turned down although it is newer than the running one. An offer equal to the highest seen goes
  // on.
  if (highest_seen && compare_versions(*offered, *highest_seen) < 0) return UpdateDecision::BelowHighestSeen;
  if (compare_versions(*offered, own) <= 0) return UpdateDecision::UpToDate;
  if (manifest.min_supported) {
    // Comes before the rollout test, so the answer is the same for every bucket. Running 1.0.0
    // with a minimum of 1.2.0 gives ManualOnly.
    if (const auto min = parse_version(*manifest.min_supported); min && compare_versions(own, *min) < 0) {
      return UpdateDecision::ManualOnly;
    }
  }
  // Buckets run from 0 to 99: a rollout of 25 reaches buckets 0 to 24, 0 reaches none and 100
  // reaches all.
  return bucket < manifest.rollout ? UpdateDecision::Offer : UpdateDecision::OutsideRollout;
}

// The result never falls below stored. Pass only a validated Manifest: once the result is stored,
// a very high version makes update_decision answer BelowHighestSeen for all lower ones.
Version highest_seen_version(const Manifest& manifest, const std::optional<Version>& stored) {
  const auto offered = parse_version(manifest.version);
  if (stored && (!offered || compare_versions(*stored, *offered) > 0)) return *stored;
  return offered.value_or(Version{});
}

unsigned rollout_bucket(std::string_view install_id) {
  const auto d = sha256_raw(std::string("morvek-rollout:").append(install_id));
  // The first two digest bytes form a number up to 65535: 0x01 and 0x02 give 258 and so bucket 58.
  // The same install_id always lands in the same bucket, so raising the rollout keeps those
  // already included.
  return ((static_cast<unsigned>(d[0]) << 8) | d[1]) % 100;
}

// ---------------------------------------------------------------- downloads

namespace {

// Decimal digits, optionally after one '+'.
std::optional<std::uint64_t> read_plus_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  return read_u64(s);
}

}  // namespace

RangeAnswer check_range_response(std::uint16_t status, const std::optional<std::string>& content_range,
                                 std::uint64_t on_disk, std::uint64_t expected_total) {
  // A 200 carries the whole file, so appending it to the bytes on disk would corrupt the download.
  if (status == 200) return RangeAnswer::StartAgain;
  if (status != 206 || !content_range) return RangeAnswer::Fail;
  std::string_view value = utf8::trim(*content_range);
  if (value.size() < 6 || !value.starts_with("bytes ")) return RangeAnswer::Fail;
  value.remove_prefix(6);
  const std::size_t slash = value.find('/');
  const std::string_view range = value.substr(0, slash);
  // A missing total counts as "*", meaning unknown, and then the start alone decides.
  const std::string_view total = slash == std::string_view::npos ? "*" : utf8::trim(value.substr(slash + 1));
  const auto start = read_plus_u64(utf8::trim(range.substr(0, range.find('-'))));
  const bool start_ok = start && *start == on_disk;
  if (total == "*") return start_ok ? RangeAnswer::Append : RangeAnswer::Fail;
  const auto size = read_plus_u64(total);
  // With 100 bytes on disk and 1000 expected, "bytes 100-199/1000" gives Append. A different start
  // would leave a gap or an overlap, and a different total means another file.
  return start_ok && size && *size == expected_total ? RangeAnswer::Append : RangeAnswer::Fail;
}

tl::expected<void, UpdateError> check_installer(const std::optional<minisign::PublicKey>& key,
                                                const Manifest& manifest, std::string_view bytes,
                                                std::string_view signature_text) {
  using K = UpdateError::Kind;
  if (!key) return tl::unexpected(UpdateError{K::NoKey, {}});
  if (auto ok = verify_signature(*key, bytes, signature_text); !ok) return tl::unexpected(ok.error());
  // A good signature shows only who signed the bytes. The hash ties them to this manifest, so a
  // signed installer of another version is turned away here.
  if (digest_hex(bytes) != manifest.installer.sha256) return tl::unexpected(UpdateError{K::Hash, {}});
  if (bytes.size() != manifest.installer.size) return tl::unexpected(UpdateError{K::Size, {}});
  return {};
}

std::array<unsigned char, 32> sha256_bytes(std::string_view bytes) { return sha256_raw(bytes); }

std::string digest_hex(std::string_view bytes) { return hex_lower(sha256_raw(bytes)); }

}  // namespace tovan::update
