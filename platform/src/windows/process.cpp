/*
 * Starts child processes, tracks and ends them, and answers questions about other processes by ID.
 * Each spawn function ends up in start(), which passes on only the standard streams and, for an
 * owned child, ties the child's life to a job object held by the returned ChildProcess.
 * ChildProcess keeps the exit code once it has been read, and later calls answer from it. For
 * processes not started here, process_identity() gives an ID together with a creation time and
 * image path, and end_process_if() ends a process only if all of that still matches.
 */
#include "tovan/platform/process.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <array>
#include <vector>

#include "launch.hpp"
#include "wide.hpp"
#include "win_file.hpp"

namespace tovan::platform {

namespace {

using win::command_line;
using win::held_path;
using win::Owned;

// Inheritable copies of this process's standard streams, the only handles
// a child gets.
class StandardStreams {
 public:
  // The originals may not be inheritable, so each is duplicated with the inherit flag set. A
  // stream that is missing or cannot be copied stays null in streams_ and is left out of list_,
  // which must hold only valid handles.
  StandardStreams() {
    const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
      HANDLE h = ::GetStdHandle(which[i]);
      if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
      HANDLE copy = nullptr;
      if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE,
                             DUPLICATE_SAME_ACCESS))
        continue;
      streams_[i] = copy;
      list_.push_back(copy);
    }
  }
  StandardStreams(const StandardStreams&) = delete;
  StandardStreams& operator=(const StandardStreams&) = delete;
  // The child has its own inherited copies by now, so these can be closed as soon as start()
  // returns.
  ~StandardStreams() {
    for (HANDLE h : list_) ::CloseHandle(h);
  }
  HANDLE stream(int i) const { return streams_[static_cast<std::size_t>(i)]; }
  std::vector<HANDLE>& list() { return list_; }

 private:
  std::array<HANDLE, 3> streams_{};
  std::vector<HANDLE> list_;
};

// Each early return relies on the Owned and StandardStreams destructors to close what was opened
// so far.
tl::expected<ChildProcess, OsError> start(const std::wstring& program, const std::vector<std::string>& args,
                                          bool owned) {
  Owned job;
  if (owned) {
    job.h = ::CreateJobObjectW(nullptr, nullptr);
    if (job.h == nullptr) return tl::unexpected(last_os_error());
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // With this limit Windows ends every process in the job when the job's last handle closes,
    // including when this process dies.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits))
      return tl::unexpected(last_os_error());
  }

  StandardStreams streams;
  STARTUPINFOEXW info{};
  // The size is that of the extended structure, as EXTENDED_STARTUPINFO_PRESENT requires, though a
  // pointer to the inner StartupInfo is passed.
  info.StartupInfo.cb = sizeof info;
  // Backing memory for the attribute list. The list also points into streams.list(), so both must
  // stay alive and unchanged until CreateProcessW has returned.
  std::vector<char> attributes;
  // With no stream to pass on, inheritance is turned off altogether and no handle list is built.
  const bool inherit = !streams.list().empty();
  if (inherit) {
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = streams.stream(0);
    info.StartupInfo.hStdOutput = streams.stream(1);
    info.StartupInfo.hStdError = streams.stream(2);
    // Only the listed handles are inherited, whatever else is inheritable.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    // The first call fails by design and only reports the bytes needed; the second one sets up the
    // list in them.
    attributes.resize(size);
    info.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    if (!::InitializeProcThreadAttributeList(info.lpAttributeList, 1, 0, &size))
      return tl::unexpected(last_os_error());
    if (!::UpdateProcThreadAttribute(info.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                     streams.list().data(), streams.list().size() * sizeof(HANDLE), nullptr,
                                     nullptr)) {
      const OsError err = last_os_error();
      ::DeleteProcThreadAttributeList(info.lpAttributeList);
      return tl::unexpected(err);
    }
  }

  // CreateProcessW may write into the command line, so it needs a modifiable buffer of its own.
  std::wstring line = command_line(args);
  PROCESS_INFORMATION pi{};
  // An owned child starts only once it is in its job, so nothing it starts
  // escapes the job.
  const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                      (owned ? CREATE_SUSPENDED : 0);
  const BOOL ok = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, inherit, flags, nullptr,
                                   nullptr, &info.StartupInfo, &pi);
  // Saved before the clean-up below can overwrite the last error; it is used only if the start
  // failed.
  const OsError err = last_os_error();
  if (inherit) ::DeleteProcThreadAttributeList(info.lpAttributeList);
  if (!ok) return tl::unexpected(err);
  Owned process(pi.hProcess);
  Owned thread(pi.hThread);
  if (owned) {
    // The child is still suspended here. If it cannot join the job it is ended, or it would stay
    // behind suspended with nobody to resume it.
    if (!::AssignProcessToJobObject(job.h, process.h)) {
      const OsError assign = last_os_error();
      ::TerminateProcess(process.h, kKilledExitCode);
      return tl::unexpected(assign);
    }
    ::ResumeThread(thread.h);
  }
  // The process and job handles pass to ChildProcess; the thread handle is closed here.
  return ChildProcess(static_cast<int>(pi.dwProcessId), process.release(), job.release());
}

tl::expected<ChildProcess, OsError> start_file(const FileHandle& program, const std::vector<std::string>& args,
                                               bool owned) {
  // Declared out here so that what held_path() puts in it lasts until start() has created the
  // process.
  Owned lock;
  auto path = held_path(program, lock);
  if (!path) return tl::unexpected(path.error());
  return start(*path, args, owned);
}

// Joins the two halves into one count: high 1 and low 5 give 4294967301.
std::uint64_t ticks(FILETIME t) { return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

// Who the process behind `h` is; an ended one counts as gone, as on Linux.
tl::expected<ProcessIdentity, OsError> identity_of(HANDLE h, std::uint32_t pid) {
  // A process object outlives its process while a handle is open, so opening it does not prove
  // that the process runs. A signalled handle means it has ended.
  if (::WaitForSingleObject(h, 0) == WAIT_OBJECT_0) return os_failure(kErrorInvalidParameter);
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(h, &created, &exited, &kernel, &user)) return tl::unexpected(last_os_error());
  // The buffer doubles from 260 characters while it is too small: 520, 1040 and so on to 33280,
  // where a further failure is returned. On success size holds the length without the terminator.
  std::wstring exe(MAX_PATH, L'\0');
  while (true) {
    DWORD size = static_cast<DWORD>(exe.size());
    if (::QueryFullProcessImageNameW(h, 0, exe.data(), &size)) {
      exe.resize(size);
      break;
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || exe.size() >= 32768) return tl::unexpected(last_os_error());
    exe.resize(exe.size() * 2);
  }
  return ProcessIdentity{pid, ticks(created), win::narrow(exe)};
}

// STILL_ACTIVE is 259, which a process can also return as its real exit code. Only a wait that
// times out shows that it is in fact running.
std::optional<int> exit_code_of(HANDLE process) {
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return -1;
  if (code == STILL_ACTIVE && ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT) return std::nullopt;
  return static_cast<int>(code);
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_), process_(o.process_), job_(o.job_), exit_code_(o.exit_code_) {
  // The source must give up its handles, or its destructor would close them a second time and, for
  // an owned child, end the job.
  o.pid_ = 0;
  o.process_ = nullptr;
  o.job_ = nullptr;
  o.exit_code_.reset();
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  // Without this check a self-move would close the very handles it is about to keep.
  if (this == &o) return *this;
  if (process_ != nullptr) ::CloseHandle(process_);
  // Assigning over an owned child that still runs ends it, as this closes its job's last handle.
  if (job_ != nullptr) ::CloseHandle(job_);
  pid_ = o.pid_;
  process_ = o.process_;
  job_ = o.job_;
  exit_code_ = o.exit_code_;
  o.pid_ = 0;
  o.process_ = nullptr;
  o.job_ = nullptr;
  o.exit_code_.reset();
  return *this;
}

ChildProcess::~ChildProcess() {
  if (process_ != nullptr) ::CloseHandle(process_);
  // The last handle of an owned child's job: the job ends what runs in it.
  if (job_ != nullptr) ::CloseHandle(job_);
}

// Polls without blocking. An empty or moved-from object counts as exited.
bool ChildProcess::has_exited() {
  if (exit_code_ || process_ == nullptr) return true;
  const DWORD r = ::WaitForSingleObject(process_, 0);
  if (r == WAIT_TIMEOUT) return false;
  exit_code_ = r == WAIT_OBJECT_0 ? exit_code_of(process_).value_or(-1) : -1;
  return true;
}

// Only asks for the end and does not wait for it; call wait() to know that the process is gone.
// Does nothing once an exit code is known.
tl::expected<void, OsError> ChildProcess::terminate() {
  if (exit_code_ || process_ == nullptr) return {};
  // Whatever the child started in its job goes with it.
  const BOOL ok = job_ != nullptr ? ::TerminateJobObject(job_, kKilledExitCode)
                                  : ::TerminateProcess(process_, kKilledExitCode);
  if (ok) return {};
  const OsError err = last_os_error();
  // Ending a process that has already ended is refused; it is ended all the same.
  if (::WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) return {};
  return tl::unexpected(err);
}

// Blocks without a time limit. The code is kept, so repeated calls, or one after has_exited()
// returned true, answer at once.
tl::expected<int, OsError> ChildProcess::wait() {
  if (exit_code_) return *exit_code_;
  if (process_ == nullptr) return os_failure(kErrorInvalidHandle);
  if (::WaitForSingleObject(process_, INFINITE) != WAIT_OBJECT_0) return tl::unexpected(last_os_error());
  DWORD code = 0;
  if (!::GetExitCodeProcess(process_, &code)) return tl::unexpected(last_os_error());
  exit_code_ = static_cast<int>(code);
  return *exit_code_;
}

tl::expected<ChildProcess, OsError> spawn_process(const std::string& program, const std::vector<std::string>& args) {
  return start(win::widen(program), args, false);
}

tl::expected<ChildProcess, OsError> spawn_process(const FileHandle& program, const std::vector<std::string>& args) {
  return start_file(program, args, false);
}

tl::expected<ChildProcess, OsError> spawn_owned_process(const FileHandle& program,
                                                        const std::vector<std::string>& args) {
  return start_file(program, args, true);
}

tl::expected<ProcessIdentity, OsError> process_identity(std::uint32_t pid) {
  // ID 0 belongs to the system's idle process, never to one that can be opened.
  if (pid == 0) return os_failure(kErrorInvalidParameter);
  Owned h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
  if (h.h == nullptr) return tl::unexpected(last_os_error());
  return identity_of(h.h, pid);
}

// Returns true only if this call ended the process and saw it go within `wait`. False means there
// was nothing to end: no such ID, already ended, or another process now has the ID.
tl::expected<bool, OsError> end_process_if(const ProcessIdentity& who, std::chrono::milliseconds wait) {
  if (who.pid == 0) return false;
  // The handle keeps naming the process it was opened on: once that process
  // is checked, a reuse of its ID cannot redirect the end.
  Owned h(::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, who.pid));
  if (h.h == nullptr) {
    // OpenProcess reports an ID that no process has with this code.
    if (::GetLastError() == ERROR_INVALID_PARAMETER) return false;
    return tl::unexpected(last_os_error());
  }
  auto now = identity_of(h.h, who.pid);
  if (!now) {
    // identity_of() uses this code for a process that has ended.
    if (now.error().code == kErrorInvalidParameter) return false;
    return tl::unexpected(now.error());
  }
  if (*now != who) return false;
  if (!::TerminateProcess(h.h, kKilledExitCode)) {
    const OsError err = last_os_error();
    // It ended by itself between the check and the call, and ending it again was refused.
    if (::WaitForSingleObject(h.h, 0) == WAIT_OBJECT_0) return false;
    return tl::unexpected(err);
  }
  // TerminateProcess returns before the process is gone, hence the wait. A negative time counts as
  // 0, which only polls.
  const DWORD r = ::WaitForSingleObject(h.h, static_cast<DWORD>(std::max<std::int64_t>(0, wait.count())));
  if (r == WAIT_TIMEOUT) return os_failure(kErrorTimeout);
  if (r != WAIT_OBJECT_0) return tl::unexpected(last_os_error());
  return true;
}

namespace {

// The rows of one of the system's listening-socket tables with their owners.
tl::expected<std::vector<char>, OsError> listener_table(ULONG family) {
  std::vector<char> buf(16 * 1024);
  while (true) {
    DWORD size = static_cast<DWORD>(buf.size());
    const DWORD r = ::GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (r == NO_ERROR) return buf;
    if (r != ERROR_INSUFFICIENT_BUFFER) return os_failure(r);
    buf.resize(size + 1024);  // the table may grow before the next call
  }
}

// Table is the IPv4 or IPv6 layout and must match `family`, because the raw buffer is read through
// it. Both have the row fields used here.
template <typename Table>
tl::expected<bool, OsError> listed(ULONG family, std::uint32_t pid, std::uint16_t port) {
  auto buf = listener_table(family);
  if (!buf) return tl::unexpected(buf.error());
  const auto* table = reinterpret_cast<const Table*>(buf->data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    // Port 8080 is 0x1F90 and reads here as 0x901F; swapping the two bytes gives 0x1F90 again.
    const auto& row = table->table[i];
    // The port is in network byte order in the low 16 bits.
    const auto local = static_cast<std::uint16_t>(((row.dwLocalPort & 0xff) << 8) | ((row.dwLocalPort >> 8) & 0xff));
    if (row.dwOwningPid == pid && local == port) return true;
  }
  return false;
}

}  // namespace

// IPv6 is asked only if no IPv4 listener matches.
tl::expected<bool, OsError> process_listens_on(std::uint32_t pid, std::uint16_t port) {
  auto v4 = listed<MIB_TCPTABLE_OWNER_PID>(AF_INET, pid, port);
  if (!v4) return v4;
  if (*v4) return true;
  auto v6 = listed<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, pid, port);
  // A machine without IPv6 has no such table.
  return v6.value_or(false);
}

tl::expected<std::string, OsError> current_exe_path() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return tl::unexpected(last_os_error());
    // A path that does not fit is cut and the buffer's full size returned, so only a smaller n
    // proves that the path is whole.
    if (n < path.size()) {
      path.resize(n);
      return win::narrow(path);
    }
    if (path.size() >= 32768) return os_failure(kErrorFilenameExcedRange);
    path.resize(path.size() * 2);
  }
}

}  // namespace tovan::platform
