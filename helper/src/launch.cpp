/*
 * Verifies, prepares, starts and ends the core process, and keeps the files it reads in the run
 * folder. A launch checks the configuration and the binary's hash, stops the current core, writes
 * the run files, takes the controller address with a relay and only then spawns the process. The
 * child and its relay are shared state under one lock. A record on disk identifies the running
 * core, so that a later helper process can end one left behind.
 */
#include "tovan/helper/launch.hpp"

#include <array>
#include <atomic>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tovan/platform/atomic_file.hpp"
#include "tovan/core/hex.hpp"
#include "tovan/core/json.hpp"
#include "tovan/helper/controller_http.hpp"
#include "tovan/helper/controller_relay.hpp"
#include "tovan/platform/file_handle.hpp"
#include "tovan/platform/file_read.hpp"
#include "tovan/platform/file_time.hpp"
#include "tovan/platform/folder.hpp"
#include "tovan/platform/random.hpp"
#include "tovan/platform/system_root.hpp"

namespace tovan::helper {
namespace fs = std::filesystem;
using platform::OsError;

namespace {

std::string os_text(const OsError& e) { return e.text(); }

// A whole-second time as the rule-set copy compares them.
std::optional<std::int64_t> seconds_of(const fs::path& p) {
  auto t = platform::modified_time(p);
  if (!t) return std::nullopt;
  return t->seconds;
}

}  // namespace

CoreLauncher::CoreLauncher(CoreFolders folders, std::string expected_digest)
    : folders_(std::move(folders)), expected_digest_(std::move(expected_digest)) {}

CoreLauncher::~CoreLauncher() = default;

std::filesystem::path CoreLauncher::core_socket() const {
#ifdef _WIN32
  // Each launch picks a new pipe name, so the value is good only for the latest launch.
  return core_pipe_;
#else
  return folders_.run_dir / "controller" / "core.sock";
#endif
}

tl::expected<std::string, OsError> sha256_file_hex(const fs::path& path) {
  auto file = platform::open_for_reading(path);
  if (!file) return tl::unexpected(file.error());
  return platform::sha256_hex(*file);
}

// Reuses the last digest while the file's identity is unchanged. The lock is not held during
// hashing, so two callers may both hash, but neither waits for the other's read.
tl::expected<std::string, OsError> CoreDigest::of(const platform::FileHandle& file) {
  auto before = platform::file_identity(file);
  if (!before) return tl::unexpected(before.error());
  {
    std::lock_guard lock(mu_);
    if (known_ && known_->identity == *before) return known_->digest;
  }
  auto digest = platform::sha256_hex(file);
  if (!digest) return digest;
  // A file written while it was read, or so lately that a write may not
  // show yet, is hashed again next time.
  auto after = platform::file_identity(file);
  // A file changed 50 ms ago is hashed but not remembered; one changed 150 ms ago is remembered if
  // its identity held throughout.
  if (after && *after == *before && before->changed <= clock_.wall() - std::chrono::milliseconds(100)) {
    std::lock_guard lock(mu_);
    known_ = Known{*before, *digest};
  }
  return digest;
}

tl::expected<std::string, OsError> CoreLauncher::core_sha256() {
  auto file = platform::open_for_reading(core_path());
  if (!file) return tl::unexpected(file.error());
  return digest_.of(*file);
}

// The length test keeps an empty digest from matching an empty expected value.
tl::expected<void, std::string> check_pinned_core_hash(std::string_view digest, std::string_view expected) {
  if (digest.size() != 64 || digest != expected)
    return tl::unexpected(std::string("core binary does not match the pinned hash"));
  return {};
}

tl::expected<void, std::string> write_run_file(const fs::path& run_dir, std::string_view name,
                                               std::string_view text) {
  // Run files are written again at every core start, and a power loss ends
  // the core that reads them: they need not wait for the disk.
  auto written = platform::atomic_write(run_dir / std::string(name), text, 0600, platform::Lasting::this_run);
  if (!written)
    return tl::unexpected(
        fmt::format("write {}: {}", name, os_text(platform::os_error_from(written.error()))));
  return {};
}

std::string rule_set_file_name(const RuleSet& row) { return fmt::format("{}.mrs", row.name); }

// Best effort: a source that is missing or has a negative time is skipped, and a failed copy does
// not stop the launch.
void copy_rule_sets(const fs::path& exe_dir, const fs::path& run_dir) {
  for (const auto& row : RULE_SETS) {
    fs::path rel = fs::path("rules") / rule_set_file_name(row);
    fs::path source = exe_dir / rel;
    fs::path target = run_dir / rel;
    auto source_secs = seconds_of(source);
    if (!source_secs || *source_secs < 0) continue;
    // With a source time of 1000, a target at 1000 is kept, while one at 999 or none at all is
    // replaced.
    auto target_secs = seconds_of(target);
    if (target_secs && *target_secs >= *source_secs) continue;  // as new or newer: keep
    (void)platform::atomic_copy(source, target);
  }
}

// Gives an empty path when the executable's location cannot be read.
fs::path exe_dir() {
  auto exe = platform::current_exe_path();
  if (!exe) return {};
  return fs::path(*exe).parent_path();
}

fs::path program_data_dir(const fs::path& system_root) {
  return platform::program_data_folder(system_root) / "TovanHelper";
}

// Must name the same folder that ensure_run_dir creates and secures.
fs::path run_dir(const fs::path& system_root) { return program_data_dir(system_root) / "run"; }

// Start time and path are stored beside the pid because the system may give the same pid to
// another process later.
std::string core_record_text(const platform::ProcessIdentity& core) {
  return nlohmann::json{{"pid", core.pid}, {"start_time", core.start_time}, {"exe", core.exe}}.dump();
}

// Accepts a record only when all three fields are present with the right type, the pid lies
// between 1 and 0x7fffffff and the path is not empty. Anything else gives nullopt, so no process
// is ended on a damaged record.
std::optional<platform::ProcessIdentity> core_record_from_text(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->if_object()) return std::nullopt;
  const json::Value* pid = parsed->find("pid");
  const json::Value* start = parsed->find("start_time");
  const json::Value* exe = parsed->find("exe");
  const auto* pid_n = pid ? pid->if_uint() : nullptr;
  const auto* start_n = start ? start->if_uint() : nullptr;
  const auto* exe_s = exe ? exe->if_string() : nullptr;
  if (!pid_n || !start_n || !exe_s || *pid_n == 0 || *pid_n > 0x7fffffff || exe_s->empty()) return std::nullopt;
  return platform::ProcessIdentity{static_cast<std::uint32_t>(*pid_n), *start_n, *exe_s};
}

// Can be called with no core running. The record is removed only after the child has been waited
// for.
void CoreLauncher::kill_core() {
  std::lock_guard lock(mu_);
  relay_.reset();
  // Without a child of its own the record stays, because it may describe an earlier helper's core
  // that end_recorded_core still has to find.
  if (!core_child_) return;
  (void)core_child_->terminate();
  (void)core_child_->wait();
  core_child_.reset();
  std::error_code ec;
  fs::remove(folders_.run_dir / std::string(kCoreRecordName), ec);
}

void CoreLauncher::set_reporter(std::function<void(const std::string&)> report) {
  std::lock_guard lock(report_mu_);
  report_ = std::move(report);
}

// Runs the callback under its own lock, so once set_reporter returns the old callback is no longer
// running. A callback must not call set_reporter itself. The lock is separate from mu_, so
// reporting does not wait for kill_core.
void CoreLauncher::report(const std::string& line) {
  std::lock_guard lock(report_mu_);
  if (report_) report_(line);
}

// True only if a process was really ended. The record is dropped in every case once it could be
// read, even if it was unusable.
bool CoreLauncher::end_recorded_core() {
  const fs::path record = folders_.run_dir / std::string(kCoreRecordName);
  auto text = platform::read_file(record);
  if (!text) return false;
  bool ended = false;
  if (auto core = core_record_from_text(*text)) {
    auto r = platform::end_process_if(*core, std::chrono::seconds(5));
    ended = r && *r;
  }
  std::error_code ec;
  fs::remove(record, ec);
  return ended;
}

bool CoreLauncher::core_running() {
  std::lock_guard lock(mu_);
  return core_child_ && !core_child_->has_exited();
}

// Checks that can refuse the request come before kill_core, so a bad configuration or a wrong
// binary leaves the current core running. After that point a failure leaves no core.
tl::expected<void, std::string> CoreLauncher::launch_core(std::string_view config, std::string_view provider) {
  if (auto checked = check_core_config(config); !checked) return checked;

  // One open file is hashed and started, so it cannot be swapped in between.
  const fs::path core = core_path();
  auto core_file = platform::open_for_reading(core);
  if (!core_file) return tl::unexpected(fmt::format("core missing: {}", os_text(core_file.error())));
  auto digest = digest_.of(*core_file);
  if (!digest) return tl::unexpected(fmt::format("core missing: {}", os_text(digest.error())));
  if (auto pinned = check_pinned_core_hash(*digest, expected_digest_); !pinned) return pinned;

  kill_core();

  const fs::path& run = folders_.run_dir;
  if (!platform::open_real_folder(run)) return tl::unexpected(std::string("run directory missing; reinstall"));

  // The core runs with the helper's rights: a link in place of a sub-folder
  // would let our writes land outside the run folder.
  if (auto rules = platform::make_real_folder(run / "rules"); !rules)
    return tl::unexpected(fmt::format("create rules folder: {}", os_text(rules.error())));
  std::error_code ec;
  for (const char* stale : {"geoip.dat", "geosite.dat", "geoip.metadb"}) fs::remove(run / stale, ec);
  copy_rule_sets(folders_.exe_dir, run);

  if (auto w = write_run_file(run, "nodes.yaml", provider); !w) return w;
#ifdef _WIN32
  // No other program can guess the pipe's name and take it first.
  std::array<std::uint8_t, 16> random{};
  // Sixteen random bytes become 32 hex digits in the name.
  platform::system_random().fill(random);
  core_pipe_ = std::string("\\\\.\\pipe\\tovan-core-") + hex_lower(std::span<const unsigned char>(random));
  const fs::path socket = core_socket();
#else
  // Only the helper reaches the folder of the core's controller socket.
  const fs::path socket = core_socket();
  if (auto folder = platform::make_real_folder(socket.parent_path(), 0700); !folder)
    return tl::unexpected(fmt::format("create controller folder: {}", os_text(folder.error())));
  // A socket file left by an earlier run would keep the core from binding the same path.
  fs::remove(socket, ec);
#endif
  // The relay takes its address and secret from the caller's configuration, while the file written
  // for the core is a separate form built around the private socket.
  auto settings = controller_settings(config);
  if (!settings) return tl::unexpected(settings.error());
  auto core_config = core_side_config(config, socket);
  if (!core_config) return tl::unexpected(core_config.error());
  if (auto w = write_run_file(run, "config.yaml", *core_config); !w) return w;

  // The application's controller address is taken before the core starts:
  // a port that is not free ends the start with nothing running.
  auto core_pid = std::make_shared<std::atomic<std::uint32_t>>(0);
  const auto mixed = settings->mixed_port;
  // Held in a local until the end, so an early return below also gives the address back. The first
  // callback is true at once without a mixed port; otherwise the core's pid must be listening on
  // it, and a failed lookup counts as no.
  auto relay = ControllerRelay::start(RelaySettings{
      settings->host, settings->port, settings->secret, socket,
      [core_pid, mixed] { return !mixed || platform::process_listens_on(*core_pid, *mixed).value_or(false); },
      [this](const std::string& line) { report(line); }});
  if (!relay) return tl::unexpected(relay.error());

  // A core an earlier helper left running would hold the ports.
  end_recorded_core();
  auto child = platform::spawn_owned_process(
      *core_file,
      {core.string(), "-d", run.string(), "-f", (run / "config.yaml").string()});
  if (!child) return tl::unexpected(fmt::format("start core: {}", os_text(child.error())));
  *core_pid = static_cast<std::uint32_t>(child->pid());
  auto who = platform::process_identity(*core_pid);
  auto recorded = who ? write_run_file(run, kCoreRecordName, core_record_text(*who))
                      : tl::unexpected(fmt::format("start core: {}", os_text(who.error())));
  // A core without a record could not be found by a later helper, so it is ended rather than left
  // running.
  if (!recorded) {
    (void)child->terminate();
    (void)child->wait();
    return recorded;
  }

  // Taken only now because kill_core above locks the same mutex.
  std::lock_guard lock(mu_);
  core_child_ = std::move(*child);
  relay_ = std::move(*relay);
  return {};
}

}  // namespace tovan::helper
