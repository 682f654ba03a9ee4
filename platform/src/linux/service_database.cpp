/*
 * Keeps a service's folder on disk: its registration in service.json, its last reported status in
 * status.json and the exit codes under "exits". Text read from the two JSON files is parsed into
 * flat stored structs and then moved or copied into the public types; saving goes the other way
 * and ends in an atomic write. current_status joins the stored status, the exit record and a look
 * at the process itself. These functions take no lock of their own, so a caller that loads,
 * changes and saves must hold a DbLock across all three steps.
 */
#include "service_database.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "tovan/core/json.hpp"
#include "tovan/platform/atomic_file.hpp"
#include "tovan/platform/file_read.hpp"

namespace tovan::platform::detail {
namespace {

// The files' own shapes, flat as they are stored.
struct StoredService {
  std::string name;
  std::string display_name;
  std::string description;
  std::string binary_path;
  std::uint32_t service_type = 0;
  std::uint32_t start_type = 0;
  std::uint32_t error_control = 0;
  std::string sddl;
  bool marked_for_delete = false;
};

struct StoredStatus {
  std::uint32_t state = static_cast<std::uint32_t>(ServiceState::Stopped);
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t process_id = 0;
};

}  // namespace
}  // namespace tovan::platform::detail

namespace tovan::json {

// The specialisations must come before the functions below, whose json calls would otherwise
// instantiate the general template first.
template <>
struct Record<platform::detail::StoredService> {
  using S = platform::detail::StoredService;
  static constexpr std::string_view name = "StoredService";
  static constexpr auto fields = std::tuple{
      field("name", &S::name),           field("display_name", &S::display_name),
      field("description", &S::description), field("binary_path", &S::binary_path),
      field("service_type", &S::service_type), field("start_type", &S::start_type),
      field("error_control", &S::error_control), field("sddl", &S::sddl),
      field("marked_for_delete", &S::marked_for_delete)};
  static constexpr bool object_only = true;
};

template <>
struct Record<platform::detail::StoredStatus> {
  using S = platform::detail::StoredStatus;
  static constexpr std::string_view name = "StoredStatus";
  // The state names its default, so that a file without the key reads as stopped, just as a
  // missing file does.
  static constexpr auto fields = std::tuple{
      field("state", &S::state).or_default(static_cast<std::uint32_t>(platform::ServiceState::Stopped)),
      field("controls_accepted", &S::controls_accepted).or_default(),
      field("win32_exit_code", &S::win32_exit_code).or_default(),
      field("process_id", &S::process_id).or_default()};
  static constexpr bool object_only = true;
};

}  // namespace tovan::json

namespace tovan::platform::detail {

// Failure is not reported: when the lock file cannot be opened, lock_ keeps its default value and
// the caller goes on without the lock.
DbLock::DbLock(const std::filesystem::path& services) {
  std::error_code ec;
  std::filesystem::create_directories(services, ec);
  if (auto lock = FileLock::acquire(services / ".lock", LockKind::Exclusive, 0600)) lock_ = std::move(*lock);
}

// "." and ".." would name the services folder itself or its parent, and a zero byte would cut the
// path short in system calls. The length counts bytes: 256 pass, 257 do not.
bool valid_service_name(std::string_view name) {
  if (name.empty() || name.size() > 256 || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

// A missing file and one that does not parse both give nothing, which callers take as "no such
// service".
std::optional<ServiceRecord> load_record(const std::filesystem::path& dir) {
  auto text = read_file(dir / "service.json");
  if (!text) return std::nullopt;
  auto s = json::read_text<StoredService>(*text);
  if (!s) return std::nullopt;
  ServiceRecord r;
  r.name = std::move(s->name);
  r.config.service_type = s->service_type;
  r.config.start_type = s->start_type;
  r.config.error_control = s->error_control;
  r.config.binary_path = std::move(s->binary_path);
  r.config.display_name = std::move(s->display_name);
  r.description = std::move(s->description);
  r.sddl = std::move(s->sddl);
  r.marked_for_delete = s->marked_for_delete;
  return r;
}

tl::expected<void, OsError> save_record(const std::filesystem::path& dir, const ServiceRecord& r) {
  // Filled by position, so the order must follow the members of StoredService; two swapped strings
  // or numbers would still compile.
  const StoredService s{r.name,
                        r.config.display_name,
                        r.description,
                        r.config.binary_path,
                        r.config.service_type,
                        r.config.start_type,
                        r.config.error_control,
                        r.sddl,
                        r.marked_for_delete};
  // Readable by everyone, since callers without the lock read it too.
  auto w = atomic_write(dir / "service.json", json::to_pretty(s), 0644);
  if (!w) return tl::unexpected(os_error_from_errno(w.error().value()));
  return {};
}

ServiceStatus load_status(const std::filesystem::path& dir) {
  ServiceStatus st;
  auto text = read_file(dir / "status.json");
  if (!text) return st;
  auto s = json::read_text<StoredStatus>(*text);
  if (!s) return st;
  st.state = static_cast<ServiceState>(s->state);
  st.controls_accepted = s->controls_accepted;
  st.win32_exit_code = s->win32_exit_code;
  st.process_id = s->process_id;
  return st;
}

tl::expected<void, OsError> save_status(const std::filesystem::path& dir, const ServiceStatus& st) {
  // Filled by position as well: state, controls, exit code, process id.
  const StoredStatus s{static_cast<std::uint32_t>(st.state), st.controls_accepted, st.win32_exit_code,
                       st.process_id};
  auto w = atomic_write(dir / "status.json", json::to_compact(s), 0644);
  if (!w) return tl::unexpected(os_error_from_errno(w.error().value()));
  return {};
}

namespace {

// Signal 0 delivers nothing and only tests whether the process exists; EPERM means it does but
// belongs to another user. A zombie still passes that test, so its state is read from /proc as
// well.
bool process_alive(std::uint32_t pid) {
  // kill with pid 0 would address the caller's own process group and succeed.
  if (pid == 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  // The program name stands in parentheses and may itself hold spaces or ")", so the last one is
  // searched for. In "42 (a) b) Z 1" the state letter is two places after it: Z, a zombie. Text
  // too short to hold a state counts as alive.
  auto close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] != 'Z';
}

// The record is asked first: once a process has been reaped its pid can go to an unrelated
// process, which would look alive.
bool process_ended(const std::filesystem::path& dir, std::uint32_t pid) {
  return read_exit(dir, pid).has_value() || !process_alive(pid);
}

}  // namespace

std::filesystem::path exits_folder(const std::filesystem::path& dir) { return dir / "exits"; }

std::optional<int> read_exit(const std::filesystem::path& dir, std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto text = read_file(exits_folder(dir) / std::to_string(pid));
  if (!text) return std::nullopt;
  int code = 0;
  // Empty text or text that does not start with a number gives no code.
  if (std::sscanf(text->c_str(), "%d", &code) != 1) return std::nullopt;
  return code;
}

// The correction is made in the returned copy only. status.json keeps the process id, which
// process_exit_code needs to find the exit record.
ServiceStatus current_status(const std::filesystem::path& dir) {
  ServiceStatus st = load_status(dir);
  // Pending states count too. With Running and pid 42 stored, a file exits/42 is enough to give
  // Stopped, no accepted controls and "process aborted".
  if (st.state != ServiceState::Stopped && process_ended(dir, st.process_id)) {
    st.state = ServiceState::Stopped;
    st.controls_accepted = 0;
    st.win32_exit_code = kErrorProcessAborted;
  }
  // A service that reported its own stop has stored its pid with it, so it is cleared here for
  // both kinds of stop.
  if (st.state == ServiceState::Stopped) st.process_id = 0;
  return st;
}

}  // namespace tovan::platform::detail
