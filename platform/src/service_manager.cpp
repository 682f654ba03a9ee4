/*
 * Runs services from plain files: each has a folder under "services" with service.json for its
 * record, status.json for its last saved state and "exits" for exit codes. FileServiceManager is
 * the caller's side; it takes the database lock, then reads or rewrites these files.
 * FileServiceHost is the side inside the service process: it turns signals into control calls and
 * reports status to the same files. Starting links the two, as the manager saves the new pid and
 * the host compares it with its own.
 */
#include "tovan/platform/service_manager.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tovan/platform/atomic_file.hpp"
#include "tovan/platform/file_lock.hpp"
#include "tovan/platform/sddl.hpp"

namespace tovan::platform {
namespace {

constexpr GenericMapping kServiceMapping{0x2008D, 0x20002, 0x20170, 0xF01FF};

tl::unexpected<OsError> fail(std::uint32_t code) { return tl::unexpected(OsError{code}); }

// The name becomes a folder name in service_folder, so separators, NUL, "." and ".." are refused:
// they could lead outside the service's own folder or cut the path short.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0' || name == "." || name == "..") return false;
  return true;
}

// The database lock. Callers that may not write the database still take it,
// so that they never read a service halfway through a change.
class DbLock {
 public:
  explicit DbLock(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (auto lock = FileLock::acquire(dir / ".lock", LockKind::Exclusive, 0644)) lock_ = std::move(*lock);
  }

 private:
  FileLock lock_;
};

struct Record {
  std::string name;
  ServiceConfig config;
  std::string description;
  std::string sddl;
  bool marked_for_delete = false;
};

std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A missing file, broken JSON and a missing or mistyped field all give nullopt, which load_service
// reports as a service that does not exist. A new field read with at() would therefore make
// records saved without it stop loading.
std::optional<Record> load_record(const std::filesystem::path& dir) {
  auto text = read_file(dir / "service.json");
  if (!text) return std::nullopt;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  try {
    Record r;
    r.name = j.at("name").get<std::string>();
    r.config.service_type = j.at("service_type").get<std::uint32_t>();
    r.config.start_type = j.at("start_type").get<std::uint32_t>();
    r.config.error_control = j.at("error_control").get<std::uint32_t>();
    r.config.binary_path = j.at("binary_path").get<std::string>();
    r.config.display_name = j.at("display_name").get<std::string>();
    r.description = j.at("description").get<std::string>();
    r.sddl = j.at("sddl").get<std::string>();
    r.marked_for_delete = j.at("marked_for_delete").get<bool>();
    return r;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

tl::expected<void, OsError> save_record(const std::filesystem::path& dir, const Record& r) {
  nlohmann::ordered_json j{{"name", r.name},
                           {"display_name", r.config.display_name},
                           {"description", r.description},
                           {"binary_path", r.config.binary_path},
                           {"service_type", r.config.service_type},
                           {"start_type", r.config.start_type},
                           {"error_control", r.config.error_control},
                           {"sddl", r.sddl},
                           {"marked_for_delete", r.marked_for_delete}};
  // Readable by all, since check_access runs in the caller's own process, root or not.
  auto w = atomic_write(dir / "service.json", j.dump(1), 0644);
  if (!w) return tl::unexpected(os_error_from_errno(w.error().value()));
  return {};
}

// A missing or broken file gives the default status rather than an error.
ServiceStatus load_status(const std::filesystem::path& dir) {
  ServiceStatus st;
  auto text = read_file(dir / "status.json");
  if (!text) return st;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return st;
  st.state = static_cast<ServiceState>(j.value("state", 1u));
  st.controls_accepted = j.value("controls_accepted", 0u);
  st.win32_exit_code = j.value("win32_exit_code", 0u);
  st.process_id = j.value("process_id", 0u);
  return st;
}

tl::expected<void, OsError> save_status(const std::filesystem::path& dir, const ServiceStatus& st) {
  nlohmann::ordered_json j{{"state", static_cast<std::uint32_t>(st.state)},
                           {"controls_accepted", st.controls_accepted},
                           {"win32_exit_code", st.win32_exit_code},
                           {"process_id", st.process_id}};
  auto w = atomic_write(dir / "status.json", j.dump(), 0644);
  if (!w) return tl::unexpected(os_error_from_errno(w.error().value()));
  return {};
}

bool process_alive(std::uint32_t pid) {
  if (pid == 0) return false;
  // Signal 0 only probes; EPERM means the process exists but belongs to another user.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  // The state letter comes two characters after the last ")", and the last one counts because the
  // command name may contain brackets itself: "42 (a) b) Z 1" gives Z. A zombie counts as ended,
  // since it only waits to be reaped.
  auto close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] != 'Z';
}

// Each service process that ends leaves "exits/<pid>" holding its exit code.
// One record per process, so a monitor of an earlier run that writes late
// neither ends a later run nor hides the later run's own record.
std::filesystem::path exits_folder(const std::filesystem::path& dir) { return dir / "exits"; }

std::optional<int> read_exit(const std::filesystem::path& dir, std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto text = read_file(exits_folder(dir) / std::to_string(pid));
  if (!text) return std::nullopt;
  int code = 0;
  if (std::sscanf(text->c_str(), "%d", &code) != 1) return std::nullopt;
  return code;
}

// The exit record is asked first, so a pid the system has since given to another process does not
// make an ended run look alive. A pid of 0 counts as ended.
bool process_ended(const std::filesystem::path& dir, std::uint32_t pid) {
  return read_exit(dir, pid).has_value() || !process_alive(pid);
}

// The status as it stands: a process that ended without reporting the stop
// counts as stopped with "process aborted".
ServiceStatus current_status(const std::filesystem::path& dir) {
  ServiceStatus st = load_status(dir);
  if (st.state != ServiceState::Stopped && process_ended(dir, st.process_id)) {
    st.state = ServiceState::Stopped;
    st.controls_accepted = 0;
    st.win32_exit_code = kErrorProcessAborted;
  }
  // Only the returned copy loses its pid; status.json keeps it, and process_exit_code needs it
  // there to find the exit record.
  if (st.state == ServiceState::Stopped) st.process_id = 0;
  return st;
}

// Root passes unchecked. For others, a record whose SDDL cannot be parsed refuses every request.
tl::expected<void, OsError> check_access(const Record& r, std::uint32_t access) {
  if (::geteuid() == 0) return {};
  auto sd = parse_sddl(r.sddl);
  if (!sd || !access_granted(*sd, sids_of_uid(static_cast<std::uint32_t>(::geteuid())), access,
                             kServiceMapping))
    return fail(kErrorAccessDenied);
  return {};
}

// Used after fork in place of library formatting, which might allocate or lock. Digits come out
// last first and are then turned round: 305 is stored as 503 in `tmp`.
void append_decimal(char* out, long v) {
  char tmp[24];
  int n = 0;
  bool neg = v < 0;
  unsigned long u = neg ? static_cast<unsigned long>(-v) : static_cast<unsigned long>(v);
  do {
    tmp[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  int i = 0;
  if (neg) out[i++] = '-';
  while (n > 0) out[i++] = tmp[--n];
  out[i] = '\0';
}

// Starts the service's process detached: the caller's child sets up a new
// session and a monitor that starts the service, records its pid for the
// caller and, when it ends, its exit code. Only async-signal-safe calls
// after fork, since the caller may have threads.
tl::expected<std::uint32_t, OsError> spawn_detached(const std::vector<std::string>& args,
                                                    const std::vector<std::string>& env,
                                                    const std::filesystem::path& dir) {
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::string log = (dir / "output.log").string();
  // Room for the monitor to append the service's pid after the fork, where
  // nothing may allocate.
  const std::string exit_prefix = (exits_folder(dir) / "").string();
  // The zeros end the string wherever the pid digits stop, so both buffers read as C strings once
  // filled: for pid 4711, names ending in "exits/4711" and "exits/4711.new".
  std::string exit_file = exit_prefix + std::string(24, '\0');
  std::string exit_tmp = exit_file + std::string(8, '\0');

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return tl::unexpected(last_os_error());
  pid_t a = ::fork();
  if (a < 0) {
    auto err = last_os_error();
    ::close(fds[0]);
    ::close(fds[1]);
    return tl::unexpected(err);
  }
  if (a == 0) {
    ::setsid();
    int null_fd = ::open("/dev/null", O_RDONLY);
    int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    if (log_fd >= 0) {
      ::dup2(log_fd, 1);
      ::dup2(log_fd, 2);
    }
    ::dup2(fds[1], 3);
    // Nothing of the caller's may stay open in the service, least of all
    // the database lock.
    if (::close_range(4, ~0U, 0) != 0)
      for (int fd = 4; fd < 65536; ++fd) ::close(fd);
    if (::chdir("/") != 0) _exit(1);
    // The second fork lets the first child exit at once: the caller reaps it, and the monitor
    // lives on without being the caller's child.
    pid_t monitor = ::fork();
    if (monitor != 0) _exit(monitor < 0 ? 1 : 0);
    pid_t service = ::fork();
    if (service == 0) {
      ::close(3);
      ::execve(argv[0], argv.data(), envp.data());
      // A failed execve does not fail the start: the caller still gets the pid, and 127 becomes
      // the recorded exit code.
      _exit(127);
    }
    // A failed fork sends -1, which the caller takes as a failed start.
    std::int32_t pid = service;
    if (::write(3, &pid, sizeof pid) != sizeof pid) {
    }
    ::close(3);
    if (service < 0) _exit(1);
    int status = 0;
    while (::waitpid(service, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal is recorded the way shells show it, 128 plus the number: SIGKILL, 9, gives
    // 137.
    long code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    char text[24];
    append_decimal(exit_file.data() + exit_prefix.size(), service);
    std::memcpy(exit_tmp.data(), exit_file.c_str(), std::strlen(exit_file.c_str()));
    std::memcpy(exit_tmp.data() + std::strlen(exit_file.c_str()), ".new", 5);
    append_decimal(text, code);
    // Written whole under a temporary name, so a reader never sees half of it.
    int fd = ::open(exit_tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      bool ok = ::write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
      ::close(fd);
      if (ok) ::rename(exit_tmp.c_str(), exit_file.c_str());
    }
    _exit(0);
  }
  ::close(fds[1]);
  // Only the first child is waited for, so this returns once the monitor has been forked, however
  // long the service runs. Reaping it leaves no zombie in the caller.
  int status = 0;
  while (::waitpid(a, &status, 0) < 0 && errno == EINTR) {
  }
  std::int32_t pid = 0;
  ssize_t n;
  do {
    n = ::read(fds[0], &pid, sizeof pid);
  } while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  // The write end is closed on this side, so a child that ends before sending a pid gives end of
  // file: n is 0 and the start fails instead of hanging.
  if (n != sizeof pid || pid <= 0) return fail(kErrorGenFailure);
  return static_cast<std::uint32_t>(pid);
}

}  // namespace

// Makes names match without regard to ASCII case: "Tovan" and "TOVAN" share one folder. Other
// bytes stay as they are.
std::string service_key(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Splits at blanks outside quotes, with the Windows rules for backslashes. The line "a b" c gives
// two arguments, and an empty pair of quotes gives an empty argument rather than none.
std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (true) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || !blank(line[i]))) {
      std::size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++slashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        // Backslashes are special only before a quote: each pair gives one, and an odd one left
        // over makes the quote literal. Three and a quote give one backslash and a quote; two and
        // a quote give one backslash, and the quote keeps its special meaning.
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          // A doubled quote inside quotes is one literal quote, and the quoting goes on: "a""b"
          // gives a"b.
          arg += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, '\\');
        // An unquoted blank is left for the loop condition, which ends the argument there.
        if (i < line.size() && (quoted || !blank(line[i]))) arg += line[i++];
      }
    }
    args.push_back(arg);
  }
  return args;
}

FileServiceManager::FileServiceManager(std::filesystem::path root) : root_(std::move(root)) {}

std::filesystem::path FileServiceManager::service_folder(std::string_view name) const {
  return root_ / "services" / service_key(name);
}

namespace {

// Loads a service for an operation, finishing a deletion that is due.
struct Loaded {
  std::filesystem::path dir;
  Record record;
};

// Call this with the database lock taken, since it may remove the folder. A service marked for
// deletion goes as soon as it is found stopped, and the caller then gets the same error as for a
// name that was never created.
tl::expected<Loaded, OsError> load_service(const FileServiceManager& m, std::string_view name) {
  if (!valid_name(name)) return fail(kErrorServiceDoesNotExist);
  auto dir = m.service_folder(name);
  auto r = load_record(dir);
  if (!r) return fail(kErrorServiceDoesNotExist);
  if (r->marked_for_delete && current_status(dir).state == ServiceState::Stopped) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return fail(kErrorServiceDoesNotExist);
  }
  return Loaded{dir, std::move(*r)};
}

}  // namespace

tl::expected<void, OsError> FileServiceManager::connect(std::uint32_t access) {
  if ((access & kScManagerCreateService) != 0 && ::geteuid() != 0) return fail(kErrorAccessDenied);
  return {};
}

tl::expected<void, OsError> FileServiceManager::open_service(std::string_view name, std::uint32_t access) {
  DbLock lock(root_ / "services");
  auto s = load_service(*this, name);
  if (!s) return tl::unexpected(s.error());
  return check_access(s->record, access);
}

tl::expected<void, OsError> FileServiceManager::create_service(std::string_view name,
                                                               const ServiceConfig& config) {
  if (::geteuid() != 0) return fail(kErrorAccessDenied);
  if (!valid_name(name)) return fail(kErrorInvalidParameter);
  DbLock lock(root_ / "services");
  // Loading first also finishes a deletion that is due, which frees the name for this call.
  auto existing = load_service(*this, name);
  if (existing) return fail(existing->record.marked_for_delete ? kErrorServiceMarkedForDelete
                                                               : kErrorServiceExists);
  auto dir = service_folder(name);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return tl::unexpected(os_error_from_errno(ec.value()));
  Record r{std::string(name), config, "", std::string(kDefaultServiceSddl), false};
  // The record goes last, because a service exists once service.json can be loaded. If saving the
  // status fails, the folder left behind does not count as a service and a later call may use it
  // again.
  if (auto st = save_status(dir, ServiceStatus{}); !st) return st;
  return save_record(dir, r);
}

tl::expected<void, OsError> FileServiceManager::change_config(std::string_view name,
                                                              const ServiceConfig& config) {
  DbLock lock(root_ / "services");
  auto s = load_service(*this, name);
  if (!s) return tl::unexpected(s.error());
  if (auto ok = check_access(s->record, kServiceChangeConfig); !ok) return ok;
  if (s->record.marked_for_delete) return fail(kErrorServiceMarkedForDelete);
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

tl::expected<void, OsError> FileServiceManager::start_service(std::string_view name) {
  DbLock lock(root_ / "services");
  auto s = load_service(*this, name);
  if (!s) return tl::unexpected(s.error());
  if (auto ok = check_access(s->record, kServiceStart); !ok) return ok;
  if (s->record.marked_for_delete) return fail(kErrorServiceMarkedForDelete);
  // Asks current_status rather than the saved one, so a service whose process died without
  // reporting can be started again.
  if (current_status(s->dir).state != ServiceState::Stopped) return fail(kErrorServiceAlreadyRunning);
  // Without a privileged manager process, only root can start a process as root.
  if (::geteuid() != 0) return fail(kErrorAccessDenied);
  auto args = split_command_line(s->record.config.binary_path);
  // The path must be absolute: the child changes to "/" and execve does not search PATH.
  if (args.empty() || args[0].empty() || args[0][0] != '/') return fail(kErrorFileNotFound);
  if (::access(args[0].c_str(), X_OK) != 0) return tl::unexpected(last_os_error());
  // The service gets this list instead of the caller's environment. run_dispatcher reads
  // TOVAN_SERVICE_NAME to confirm that it was started as this service.
  std::vector<std::string> env{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                               "TOVAN_SYSTEM_ROOT=" + root_.string(),
                               "TOVAN_SERVICE_NAME=" + s->record.name};
#if defined(__SANITIZE_ADDRESS__)
  // Sanitizer builds are test builds: keep their reporting settings.
  for (const char* var : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(var)) env.push_back(std::string(var) + "=" + v);
#endif
  // Records of earlier runs are of no further use.
  std::error_code ec;
  // A leftover record under a pid number that comes up again would make process_ended call the new
  // run finished.
  std::filesystem::remove_all(exits_folder(s->dir), ec);
  std::filesystem::create_directories(exits_folder(s->dir), ec);
  if (ec) return tl::unexpected(os_error_from_errno(ec.value()));
  auto pid = spawn_detached(args, env, s->dir);
  if (!pid) return tl::unexpected(pid.error());
  // The pid must be saved before the lock goes. The new process may already be in run_dispatcher,
  // which takes the same lock before it compares the saved pid with its own and refuses to run if
  // they differ.
  ServiceStatus st;
  st.state = ServiceState::StartPending;
  st.process_id = *pid;
  return save_status(s->dir, st);
}

tl::expected<ServiceStatus, OsError> FileServiceManager::control_service(std::string_view name,
                                                                         std::uint32_t control) {
  DbLock lock(root_ / "services");
  auto s = load_service(*this, name);
  if (!s) return tl::unexpected(s.error());
  std::uint32_t need = control == kServiceControlStop          ? kServiceStop
                       : control == kServiceControlInterrogate ? kServiceInterrogate
                                                               : 0;
  // Zero marks a control other than stop and interrogate, which has no signal to stand for it
  // here.
  if (need == 0) return fail(kErrorInvalidParameter);
  if (auto ok = check_access(s->record, need); !ok) return tl::unexpected(ok.error());
  auto st = current_status(s->dir);
  if (st.state == ServiceState::Stopped) return fail(kErrorServiceNotActive);
  if (control == kServiceControlInterrogate) return st;
  if ((st.controls_accepted & kServiceAcceptStop) == 0) return fail(kErrorServiceCannotAcceptCtrl);
  // The pid is not 0 here, which would signal the caller's whole process group: current_status
  // counts a run with pid 0 as stopped. The service's run_dispatcher receives SIGTERM as
  // kServiceControlStop.
  if (::kill(static_cast<pid_t>(st.process_id), SIGTERM) != 0) return tl::unexpected(last_os_error());
  // This is the status from before the signal; the stop itself shows in a later query_status.
  return st;
}

tl::expected<void, OsError> FileServiceManager::delete_service(std::string_view name) {
  DbLock lock(root_ / "services");
  auto s = load_service(*this, name);
  if (!s) return tl::unexpected(s.error());
  if (auto ok = check_access(s->record, kServiceDelete); !ok) return ok;
  if (s->record.marked_for_delete) return fail(kErrorServiceMarkedForDelete);
  if (current_status(s->dir).state == ServiceState::Stopped) {
    std::error_code ec;
    std::filesystem::remove_all(s->dir, ec);
    return {};
  }
  // A running service is only marked; the next load_service call that finds it stopped removes the
  // folder. Until then starting it, changing its configuration and deleting it again are refused.
  s->record.marked_for_delete = true;
  return save_record(s->dir, s->record);
}

tl::expected<std::string, OsError> FileServiceManager::query_security(std::string_view name) {
  DbLock lock(root_ / "services");
  auto s = load_service(*this, name);
  if (!s) return tl::unexpected(s.error());
  if (auto ok = check_access(s->record, kServiceReadControl); !ok) return tl::unexpected(ok.error());
  // An owner or group in the stored text is left out.
  return dacl_part(s->record.sddl);
}

tl::expected<void, OsError> FileServiceManager::set_security(std::string_view name, std::string_view sddl) {
  auto parsed = parse_sddl(sddl);
  if (!parsed) return tl::unexpected(parsed.error());
  DbLock lock(root_ / "services");
  auto s = load_service(*this, name);
  if (!s) return tl::unexpected(s.error());
  if (auto ok = check_access(s->record, kServiceWriteDac); !ok) return ok;
  // Only the DACL is kept, so an owner or group in the text is dropped. A text that parses but has
  // no "D:" part is refused, since storing it would leave the record with no access list.
  auto dacl = dacl_part(sddl);
  if (dacl.empty()) return fail(kErrorInvalidSecurityDescr);
  s->record.sddl = dacl;
  return save_record(s->dir, s->record);
}

tl::expected<ServiceConfig, OsError> FileServiceManager::query_config(std::string_view name) {
  DbLock lock(root_ / "services");
  auto s = load_service(*this, name);
  if (!s) return tl::unexpected(s.error());
  return s->record.config;
}

std::optional<std::string> FileServiceManager::description(std::string_view name) {
  DbLock lock(root_ / "services");
  auto s = load_service(*this, name);
  if (!s) return std::nullopt;
  return s->record.description;
}

std::optional<int> FileServiceManager::process_exit_code(std::string_view name) {
  if (!valid_name(name)) return std::nullopt;
  DbLock lock(root_ / "services");
  const auto dir = service_folder(name);
  // Reads the saved status directly, because current_status sets the pid of a stopped service to
  // 0. Going around load_service also means that asking does not carry out a pending deletion.
  return read_exit(dir, load_status(dir).process_id);
}

FileServiceHost::FileServiceHost(std::filesystem::path root) : root_(std::move(root)) {}

tl::expected<void, OsError> FileServiceHost::run_dispatcher(std::string_view name,
                                                            std::function<void()> service_main) {
  const char* env_name = std::getenv("TOVAN_SERVICE_NAME");
  // The variable comes from start_service, so a process started without it is refused here.
  // valid_name keeps the path built below inside the services folder.
  if (env_name == nullptr || service_key(env_name) != service_key(name) || !valid_name(name))
    return fail(kErrorFailedServiceControllerConnect);
  auto dir = root_ / "services" / service_key(name);
  {
    // The starter records our pid under the lock before it lets go.
    DbLock lock(root_ / "services");
    if (load_status(dir).process_id != static_cast<std::uint32_t>(::getpid()))
      return fail(kErrorFailedServiceControllerConnect);
  }
  name_ = service_key(name);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR2);
  sigaddset(&set, SIGUSR1);
  // Blocked before the worker starts, so that it inherits the mask and the signals stay pending
  // for sigwait below instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // service_main runs on its own thread while this one handles controls; SIGUSR1 to our own
  // process tells the loop that it has returned.
  std::thread worker([&] {
    service_main();
    ::kill(::getpid(), SIGUSR1);
  });
  while (true) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGUSR1) break;
    ServiceControlHandler h;
    {
      std::lock_guard g(mu_);
      // Copied out so that the handler runs without the mutex and may itself register another
      // handler.
      h = handler_;
    }
    // SIGTERM means stop and SIGUSR2 shutdown; a signal taken before a handler is registered is
    // dropped.
    if (h) h(sig == SIGTERM ? kServiceControlStop : kServiceControlShutdown, 0);
  }
  worker.join();
  return {};
}

tl::expected<void, OsError> FileServiceHost::register_control_handler(std::string_view name,
                                                                      ServiceControlHandler handler) {
  std::lock_guard g(mu_);
  // run_dispatcher sets name_, so registering works only after it has accepted the service, and
  // only under the same name.
  if (name_.empty() || service_key(name) != name_) return fail(kErrorServiceDoesNotExist);
  handler_ = std::move(handler);
  return {};
}

tl::expected<void, OsError> FileServiceHost::set_status(const ServiceStatus& status) {
  if (name_.empty()) return fail(kErrorInvalidHandle);
  DbLock lock(root_ / "services");
  ServiceStatus st = status;
  // The caller's pid is overwritten, also for a stop report: process_ended looks at this number
  // while the service runs, and process_exit_code uses it afterwards to find the exit record.
  st.process_id = static_cast<std::uint32_t>(::getpid());
  return save_status(root_ / "services" / name_, st);
}

}  // namespace tovan::platform
