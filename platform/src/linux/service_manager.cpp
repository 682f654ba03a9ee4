/*
 * Implements the service manager on the folder database. An operation typically takes the database
 * lock, loads the service, checks the caller against its descriptor, then changes the record and
 * saves it. A start goes in two parts: start_service checks and releases the lock, then asks the
 * keeper, where start_service_as checks again and spawns the process. Deleting a running service
 * only marks it; load_service removes the folder once the service has stopped.
 */
#include "tovan/platform/service_manager.hpp"

#include <csignal>
#include <cstdlib>
#include <unistd.h>

#include "service_keeper.hpp"
#include "service_database.hpp"
#include "tovan/platform/sddl.hpp"

namespace tovan::platform {
namespace {

using detail::current_status;
using detail::DbLock;
using detail::exits_folder;
using detail::load_record;
using detail::save_record;
using detail::save_status;
using detail::ServiceRecord;

// Tells access_granted which service rights a generic right in a descriptor stands for.
constexpr GenericMapping kServiceMapping{0x2008D, 0x20002, 0x20170, 0xF01FF};


// Root passes before the descriptor is parsed, so it can still repair a service whose descriptor
// is damaged; anyone else is then refused. The keeper must pass the requester's uid, since the
// default would be its own, which is root.
tl::expected<void, OsError> check_access(const ServiceRecord& r, std::uint32_t access,
                                         std::uint32_t uid = static_cast<std::uint32_t>(::geteuid())) {
  if (uid == 0) return {};
  auto sd = parse_sddl(r.sddl);
  if (!sd || !access_granted(*sd, sids_of_uid(uid), access, kServiceMapping)) return os_failure(kErrorAccessDenied);
  return {};
}

}  // namespace

FileServiceManager::FileServiceManager(std::filesystem::path root) : root_(std::move(root)) {}

// Does not check the name; callers do that first with valid_service_name.
std::filesystem::path FileServiceManager::service_folder(std::string_view name) const {
  return root_ / "services" / service_key(name);
}

namespace {

// Loads a service for an operation, finishing a deletion that is due.
struct Loaded {
  std::filesystem::path dir;
  ServiceRecord record;
};

// The caller holds the database lock, as this may delete the folder.
tl::expected<Loaded, OsError> load_service(const FileServiceManager& m, std::string_view name) {
  if (!detail::valid_service_name(name)) return os_failure(kErrorServiceDoesNotExist);
  auto dir = m.service_folder(name);
  auto r = load_record(dir);
  if (!r) return os_failure(kErrorServiceDoesNotExist);
  // A service marked while it ran is removed by the first operation that finds it stopped. The
  // answer is "does not exist" even if this caller may not remove the folder; a later call tries
  // again.
  if (r->marked_for_delete && current_status(dir).state == ServiceState::Stopped) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return os_failure(kErrorServiceDoesNotExist);
  }
  return Loaded{dir, std::move(*r)};
}

}  // namespace

tl::expected<void, OsError> FileServiceManager::connect(std::uint32_t access) {
  // Only the right to create services needs root at this point; rights on a single service are
  // checked by its own operations.
  if ((access & kScManagerCreateService) != 0 && ::geteuid() != 0) return os_failure(kErrorAccessDenied);
  return {};
}

// No handle is kept, so later operations check the right they need for themselves.
tl::expected<void, OsError> FileServiceManager::open_service(std::string_view name, std::uint32_t access) {
  DbLock lock(root_ / "services");
  auto s = load_service(*this, name);
  if (!s) return tl::unexpected(s.error());
  return check_access(s->record, access);
}

tl::expected<void, OsError> FileServiceManager::create_service(std::string_view name,
                                                               const ServiceConfig& config) {
  if (::geteuid() != 0) return os_failure(kErrorAccessDenied);
  if (!detail::valid_service_name(name)) return os_failure(kErrorInvalidParameter);
  DbLock lock(root_ / "services");
  // Loading completes a due deletion, which frees the name. A marked service still found here has
  // not stopped yet.
  auto existing = load_service(*this, name);
  if (existing) return os_failure(existing->record.marked_for_delete ? kErrorServiceMarkedForDelete
                                                               : kErrorServiceExists);
  auto dir = service_folder(name);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return tl::unexpected(os_error_from_errno(ec.value()));
  ServiceRecord r{std::string(name), config, "", std::string(kDefaultServiceSddl), false};
  // The status goes first, because service.json is what makes a service exist: if this write
  // fails, nothing is registered.
  if (auto st = save_status(dir, ServiceStatus{}); !st) return st;
  return save_record(dir, r);
}

tl::expected<void, OsError> FileServiceManager::change_config(std::string_view name,
                                                              const ServiceConfig& config) {
  DbLock lock(root_ / "services");
  auto s = load_service(*this, name);
  if (!s) return tl::unexpected(s.error());
  if (auto ok = check_access(s->record, kServiceChangeConfig); !ok) return ok;
  if (s->record.marked_for_delete) return os_failure(kErrorServiceMarkedForDelete);
  // Replaces the whole configuration; the description and the descriptor stay.
  s->record.config = config;
  return save_record(s->dir, s->record);
}

tl::expected<void, OsError> FileServiceManager::set_description(std::string_view name,
                                                                std::string_view text) {
  DbLock lock(root_ / "services");
  auto s = load_service(*this, name);
  if (!s) return tl::unexpected(s.error());
  if (auto ok = check_access(s->record, kServiceChangeConfig); !ok) return ok;
  s->record.description = std::string(text);
  return save_record(s->dir, s->record);
}

tl::expected<ServiceStatus, OsError> FileServiceManager::query_status(std::string_view name) {
  DbLock lock(root_ / "services");
  auto s = load_service(*this, name);
  if (!s) return tl::unexpected(s.error());
  if (auto ok = check_access(s->record, kServiceQueryStatus); !ok) return tl::unexpected(ok.error());
  return current_status(s->dir);
}

namespace {

// What a start needs of the service as it stands, for `uid`.
tl::expected<Loaded, OsError> startable(const FileServiceManager& m, std::string_view name, std::uint32_t uid) {
  // Called under the lock by both halves of a start, so they refuse for the same reasons in the
  // same order: missing, no right, marked for deletion, running.
  auto s = load_service(m, name);
  if (!s) return tl::unexpected(s.error());
  if (auto ok = check_access(s->record, kServiceStart, uid); !ok) return tl::unexpected(ok.error());
  if (s->record.marked_for_delete) return os_failure(kErrorServiceMarkedForDelete);
  // StartPending counts as running, so a second request right after the first does not spawn a
  // second process.
  if (current_status(s->dir).state != ServiceState::Stopped) return os_failure(kErrorServiceAlreadyRunning);
  return s;
}

}  // namespace

tl::expected<void, OsError> FileServiceManager::start_service(std::string_view name) {
  std::filesystem::path dir;
  {
    // Held for this block only: the keeper takes the same lock in start_service_as, and would wait
    // for it while this caller waits for the keeper.
    DbLock lock(root_ / "services");
    auto s = startable(*this, name, static_cast<std::uint32_t>(::geteuid()));
    if (!s) return tl::unexpected(s.error());
    dir = s->dir;
  }
  // The service runs as root: its keeper starts it, checking the caller again.
  return detail::ask_keeper_to_start(root_, dir, name);
}

namespace detail {

tl::expected<void, OsError> start_service_as(const std::filesystem::path& root, std::string_view name,
                                             std::uint32_t uid) {
  const FileServiceManager m(root);
  // Held until the status is saved. Two starts cannot both find the service stopped, and the new
  // process, which takes this lock in run_dispatcher, finds its own pid stored.
  DbLock lock(root / "services");
  auto s = startable(m, name, uid);
  if (!s) return tl::unexpected(s.error());
  auto args = split_command_line(s->record.config.binary_path);
  // execve searches no PATH, and a relative path would depend on the keeper's working folder.
  if (args.empty() || args[0].empty() || args[0][0] != '/') return os_failure(kErrorFileNotFound);
  // Checked before the fork so that the caller gets the error itself and not just a process that
  // exits with 127.
  if (::access(args[0].c_str(), X_OK) != 0) return tl::unexpected(last_os_error());
  // Built from nothing, so the caller's environment does not reach the service. run_dispatcher
  // compares the service name given here.
  std::vector<std::string> env{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                               "TOVAN_SYSTEM_ROOT=" + root.string(),
                               "TOVAN_SERVICE_NAME=" + s->record.name};
  // The keeper has the sanitizer settings of the test build that made it.
  for (const char* var : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(var)) env.push_back(std::string(var) + "=" + v);
  // Records of earlier runs are of no further use.
  std::error_code ec;
  // A record left under a pid that the system hands out again would make the new process count as
  // ended.
  std::filesystem::remove_all(exits_folder(s->dir), ec);
  std::filesystem::create_directories(exits_folder(s->dir), ec);
  if (ec) return tl::unexpected(os_error_from_errno(ec.value()));
  auto pid = spawn_service(args, env, s->dir / "output.log");
  if (!pid) return tl::unexpected(pid.error());
  ServiceStatus st;
  st.state = ServiceState::StartPending;
  st.process_id = *pid;
  return save_status(s->dir, st);
}

}  // namespace detail

tl::expected<ServiceStatus, OsError> FileServiceManager::control_service(std::string_view name,
                                                                         std::uint32_t control) {
  DbLock lock(root_ / "services");
  auto s = load_service(*this, name);
  if (!s) return tl::unexpected(s.error());
  // Stop and interrogate are the controls accepted; others leave 0 and are refused as an invalid
  // parameter.
  std::uint32_t need = control == kServiceControlStop          ? kServiceStop
                       : control == kServiceControlInterrogate ? kServiceInterrogate
                                                               : 0;
  if (need == 0) return os_failure(kErrorInvalidParameter);
  if (auto ok = check_access(s->record, need); !ok) return tl::unexpected(ok.error());
  auto st = current_status(s->dir);
  if (st.state == ServiceState::Stopped) return os_failure(kErrorServiceNotActive);
  // Answered from the database, without a signal to the service.
  if (control == kServiceControlInterrogate) return st;
  if ((st.controls_accepted & kServiceAcceptStop) == 0) return os_failure(kErrorServiceCannotAcceptCtrl);
  // run_dispatcher turns SIGTERM into the stop control. The pid is not 0 here, since
  // current_status reports a service without a process as stopped. The status returned is from
  // before the stop, so a caller has to query again to see it take effect.
  if (::kill(static_cast<pid_t>(st.process_id), SIGTERM) != 0) return tl::unexpected(last_os_error());
  return st;
}

tl::expected<void, OsError> FileServiceManager::delete_service(std::string_view name) {
  DbLock lock(root_ / "services");
  auto s = load_service(*this, name);
  if (!s) return tl::unexpected(s.error());
  if (auto ok = check_access(s->record, kServiceDelete); !ok) return ok;
  if (s->record.marked_for_delete) return os_failure(kErrorServiceMarkedForDelete);
  if (current_status(s->dir).state == ServiceState::Stopped) {
    std::error_code ec;
    std::filesystem::remove_all(s->dir, ec);
    return {};
  }
  // The running process still uses the folder, so only the mark is saved; from then on starts and
  // configuration changes are refused.
  s->record.marked_for_delete = true;
  return save_record(s->dir, s->record);
}

tl::expected<std::string, OsError> FileServiceManager::query_security(std::string_view name) {
  DbLock lock(root_ / "services");
  auto s = load_service(*this, name);
  if (!s) return tl::unexpected(s.error());
  if (auto ok = check_access(s->record, kServiceReadControl); !ok) return tl::unexpected(ok.error());
  return dacl_part(s->record.sddl);
}

tl::expected<void, OsError> FileServiceManager::set_security(std::string_view name, std::string_view sddl) {
  // Malformed text is refused before the lock is taken.
  auto parsed = parse_sddl(sddl);
  if (!parsed) return tl::unexpected(parsed.error());
  DbLock lock(root_ / "services");
  auto s = load_service(*this, name);
  if (!s) return tl::unexpected(s.error());
  if (auto ok = check_access(s->record, kServiceWriteDac); !ok) return ok;
  // Only the access list is stored; a descriptor without one is refused and the old one stays.
  auto dacl = dacl_part(sddl);
  if (dacl.empty()) return os_failure(kErrorInvalidSecurityDescr);
  s->record.sddl = dacl;
  return save_record(s->dir, s->record);
}

tl::expected<ServiceConfig, OsError> FileServiceManager::query_config(std::string_view name) {
  DbLock lock(root_ / "services");
  auto s = load_service(*this, name);
  if (!s) return tl::unexpected(s.error());
  return s->record.config;
}

// An empty string means the service exists but has no description; nothing means it was not found.
std::optional<std::string> FileServiceManager::description(std::string_view name) {
  DbLock lock(root_ / "services");
  auto s = load_service(*this, name);
  if (!s) return std::nullopt;
  return s->record.description;
}

// Uses load_status because current_status clears the pid of a stopped service. Going past
// load_service also means that a due deletion is not carried out, so the code can still be read.
// No code is returned while no exit record exists for the stored pid.
std::optional<int> FileServiceManager::process_exit_code(std::string_view name) {
  if (!detail::valid_service_name(name)) return std::nullopt;
  DbLock lock(root_ / "services");
  const auto dir = service_folder(name);
  return detail::read_exit(dir, detail::load_status(dir).process_id);
}

}  // namespace tovan::platform
