#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "tovan/core/rule_sets.hpp"
#include "tovan/platform/clock.hpp"
#include "tovan/platform/file_handle.hpp"
#include "tovan/platform/os_error.hpp"
#include "tovan/platform/process.hpp"

namespace tovan::helper {

class ControllerRelay;

// The proxy core shipped beside the helper.
#ifdef _WIN32
inline constexpr std::string_view kCoreFileName = "tovan-core.exe";
#else
inline constexpr std::string_view kCoreFileName = "tovan-core";
#endif

struct CoreFolders {
  std::filesystem::path exe_dir;  // the helper's folder: the core and the shipped "rules"
  std::filesystem::path run_dir;  // the protected run folder the core works in
};

// The SHA-256 of the core file, hashed again only when the open file is
// another file or another version of it (file_identity): every ping and every
// start asks, and a core of tens of megabytes takes many milliseconds to hash.
// A file changed within the last 100 ms (several ticks of the clock that
// stamps file times) is not remembered, as two writes in one tick may leave
// the same identity. Only an administrator can write the helper's folder.
class CoreDigest {
 public:
  explicit CoreDigest(const platform::Clock& clock = platform::system_clock()) : clock_(clock) {}
  tl::expected<std::string, platform::OsError> of(const platform::FileHandle& file);

 private:
  struct Known {
    platform::FileIdentity identity;
    std::string digest;
  };
  const platform::Clock& clock_;
  std::mutex mu_;
  std::optional<Known> known_;
};

// Owns the proxy core process: one slot, shared by the pipe thread and the
// service control handler under one mutex.
class CoreLauncher {
 public:
  // `expected_digest`: the SHA-256 the core file must have (a build setting).
  CoreLauncher(CoreFolders folders, std::string expected_digest);
  ~CoreLauncher();

  // Checks the configuration, checks the core file and starts it from the
  // very file that was hashed, after writing the node and configuration
  // texts. Ends a running core first once the checks passed. The core's
  // controller goes to a socket only the helper reaches; the helper serves
  // the configured controller address itself (controller_relay.hpp).
  tl::expected<void, std::string> launch_core(std::string_view config, std::string_view provider);
  // Ends the core, if any, and waits for it; never fails.
  void kill_core();
  // Ends the core an earlier helper process recorded in the run folder, if
  // that very process still runs (never another that got its ID). True
  // when one was ended.
  bool end_recorded_core();
  // Whether the core this launcher started is still alive.
  bool core_running();

  // Where the helper's own error lines go (the relay's among them); an
  // empty one drops them.
  void set_reporter(std::function<void(const std::string&)> report);

  const CoreFolders& folders() const { return folders_; }
  // The core's own controller: on Linux a socket in a folder only the
  // helper reaches; on Windows a named pipe that admits only LocalSystem
  // and administrators, its name made anew with a random part at each start.
  std::filesystem::path core_socket() const;
  std::filesystem::path core_path() const { return folders_.exe_dir / std::string(kCoreFileName); }
  // The core file's SHA-256 in lowercase hexadecimal.
  tl::expected<std::string, platform::OsError> core_sha256();

 private:
  CoreFolders folders_;
  std::string expected_digest_;
  CoreDigest digest_;
  void report(const std::string& line);
  std::mutex report_mu_;
  std::function<void(const std::string&)> report_;
  std::mutex mu_;
  std::optional<platform::ChildProcess> core_child_;
  std::unique_ptr<ControllerRelay> relay_;
  std::filesystem::path core_pipe_;
};

// The file's SHA-256 in lowercase hexadecimal.
tl::expected<std::string, platform::OsError> sha256_file_hex(const std::filesystem::path& path);

tl::expected<void, std::string> check_pinned_core_hash(std::string_view digest,
                                                       std::string_view expected);

// Replaces `name` in the run folder through "<stem>.tmp".
tl::expected<void, std::string> write_run_file(const std::filesystem::path& run_dir,
                                               std::string_view name, std::string_view text);

std::string rule_set_file_name(const RuleSet& row);

// The record of the running core in the run folder: who it is, so that a
// later helper can end it and nothing else.
inline constexpr std::string_view kCoreRecordName = "core.json";
std::string core_record_text(const platform::ProcessIdentity& core);
std::optional<platform::ProcessIdentity> core_record_from_text(std::string_view text);

// Brings the run folder's rule sets up to date from the shipped ones; a
// working copy as new as the shipped file or newer stays. Never fails.
void copy_rule_sets(const std::filesystem::path& exe_dir, const std::filesystem::path& run_dir);

// The folder of the running program; empty when unknown.
std::filesystem::path exe_dir();

// The helper's program-data folder and its run folder, from the system root
// (a fixed machine location, never the caller's environment).
std::filesystem::path program_data_dir(const std::filesystem::path& system_root);
std::filesystem::path run_dir(const std::filesystem::path& system_root);

// The configuration is run by a privileged process for an ordinary user, so
// it must keep the core to this machine and to the run folder: it parses
// strictly (no key twice in any object), holds only the top-level keys the
// configuration builder writes, its controller and listeners are on loopback,
// its secret is set, LAN access is off, and provider files stay in the run folder.
tl::expected<void, std::string> check_core_config(std::string_view config);

}  // namespace tovan::helper
