#include "tovan/platform/pipe.hpp"

#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <utility>

#include "security.hpp"
#include "wide.hpp"
#include "win_file.hpp"

namespace tovan::platform {
namespace {

constexpr DWORD kPipeBuffer = 65536;

class Event {
 public:
  Event() : h_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() {
    if (h_ != nullptr) ::CloseHandle(h_);
  }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

struct Limits {
  std::chrono::steady_clock::time_point deadline;
  const std::stop_token* stop;
};

// The pipe ends are overlapped handles, so a transfer can be given up at a
// deadline or a stop; without limits it waits as long as it takes.
tl::expected<DWORD, OsError> transfer(HANDLE file, bool write, char* buf, std::size_t size,
                                      const Limits* limits) {
  if (limits) {
    if (limits->stop->stop_requested()) return tl::unexpected(OsError{kErrorOperationAborted});
    if (std::chrono::steady_clock::now() >= limits->deadline) return tl::unexpected(OsError{kErrorTimeout});
  }
  Event done;
  if (done.get() == nullptr) return tl::unexpected(last_os_error());
  OVERLAPPED ov{};
  ov.hEvent = done.get();
  const auto want = static_cast<DWORD>(std::min<std::size_t>(size, kPipeBuffer));
  const BOOL ok = write ? ::WriteFile(file, buf, want, nullptr, &ov) : ::ReadFile(file, buf, want, nullptr, &ov);
  if (!ok && ::GetLastError() != ERROR_IO_PENDING) return tl::unexpected(last_os_error());
  DWORD n = 0;
  if (limits) {
    Event wake;
    if (wake.get() == nullptr) {
      ::CancelIoEx(file, &ov);
      ::GetOverlappedResult(file, &ov, &n, TRUE);
      return tl::unexpected(last_os_error());
    }
    std::stop_callback on_stop(*limits->stop, [&wake] { ::SetEvent(wake.get()); });
    while (true) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(limits->deadline - std::chrono::steady_clock::now());
      const DWORD wait = static_cast<DWORD>(std::clamp<long long>(left.count(), 0, 0x7FFFFFFF));
      const HANDLE both[2] = {done.get(), wake.get()};
      const DWORD woke = ::WaitForMultipleObjects(2, both, FALSE, wait);
      if (woke == WAIT_OBJECT_0) break;
      if (woke == WAIT_TIMEOUT && left.count() > 0) continue;
      // Given up: a transfer that completed meanwhile still counts.
      ::CancelIoEx(file, &ov);
      if (::GetOverlappedResult(file, &ov, &n, TRUE) && n > 0) return n;
      return tl::unexpected(OsError{woke == WAIT_OBJECT_0 + 1 ? kErrorOperationAborted : kErrorTimeout});
    }
  }
  if (!::GetOverlappedResult(file, &ov, &n, TRUE)) return tl::unexpected(last_os_error());
  return n;
}

tl::expected<std::size_t, OsError> read_pipe(HANDLE file, char* buf, std::size_t size, const Limits* limits) {
  auto n = transfer(file, false, buf, size, limits);
  // The other end is closed: that is the end of input.
  if (!n && (n.error().code == kErrorBrokenPipe || n.error().code == kErrorPipeNotConnected)) return 0;
  if (!n) return tl::unexpected(n.error());
  return *n;
}

tl::expected<void, OsError> write_pipe(HANDLE file, std::string_view bytes, const Limits* limits) {
  while (!bytes.empty()) {
    auto n = transfer(file, true, const_cast<char*>(bytes.data()), bytes.size(), limits);
    if (!n) return tl::unexpected(n.error());
    bytes.remove_prefix(*n);
  }
  return {};
}

tl::expected<FileHandle, OsError> duplicate_handle(HANDLE h) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return tl::unexpected(last_os_error());
  return win::own(copy);
}

struct ServerAccount {
  std::string sid;
  bool from_owner = false;  // read from the pipe's owner, not from a token
};

// The owner a process gives the pipe it creates: its account, or for
// LocalSystem the Administrators group. A user cannot make an object owned
// by another account or by Administrators.
tl::expected<ServerAccount, OsError> pipe_owner(HANDLE pipe) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD e = ::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                    nullptr, &sd);
  if (e != ERROR_SUCCESS) return tl::unexpected(OsError{static_cast<std::uint32_t>(e)});
  win::LocalPtr<PSECURITY_DESCRIPTOR> owned(sd);
  if (owner == nullptr) return tl::unexpected(OsError{kErrorAccessDenied});
  auto text = win::sid_text(owner);
  if (!text) return tl::unexpected(text.error());
  return ServerAccount{*text, true};
}

// The account of the process serving the pipe, from its token. A user may
// not open the token of another account's process (a LocalSystem service's,
// for one): then the pipe's owner stands for that account.
tl::expected<ServerAccount, OsError> server_account(HANDLE pipe) {
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &pid)) return tl::unexpected(last_os_error());
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) {
    if (::GetLastError() != ERROR_ACCESS_DENIED) return tl::unexpected(last_os_error());
    return pipe_owner(pipe);
  }
  auto sid = win::process_user_sid(process);
  ::CloseHandle(process);
  if (!sid && sid.error().code == kErrorAccessDenied) return pipe_owner(pipe);
  if (!sid) return tl::unexpected(sid.error());
  return ServerAccount{*sid, false};
}

bool same_sid(std::string_view a, std::string_view b) {
  auto x = win::sid_from_text(a);
  auto y = win::sid_from_text(b);
  return x && y && ::EqualSid(x->get(), y->get());
}

bool is_account(std::string_view expected, const ServerAccount& server) {
  if (same_sid(expected, server.sid)) return true;
  return server.from_owner && same_sid(expected, kLocalSystemSid) && same_sid(server.sid, kAdministratorsSid);
}

}  // namespace

tl::expected<std::size_t, OsError> PipeStream::read_some(char* buf, std::size_t size) {
  return read_pipe(win::handle_of(handle_), buf, size, nullptr);
}

tl::expected<std::size_t, OsError> PipeStream::read_some_until(char* buf, std::size_t size,
                                                               std::chrono::steady_clock::time_point deadline,
                                                               std::stop_token stop) {
  const Limits limits{deadline, &stop};
  return read_pipe(win::handle_of(handle_), buf, size, &limits);
}

tl::expected<void, OsError> PipeStream::write_all(std::string_view bytes) {
  return write_pipe(win::handle_of(handle_), bytes, nullptr);
}

tl::expected<void, OsError> PipeStream::write_all_until(std::string_view bytes,
                                                        std::chrono::steady_clock::time_point deadline,
                                                        std::stop_token stop) {
  const Limits limits{deadline, &stop};
  return write_pipe(win::handle_of(handle_), bytes, &limits);
}

tl::expected<PipeStream, OsError> PipeStream::duplicate() const {
  auto copy = duplicate_handle(win::handle_of(handle_));
  if (!copy) return tl::unexpected(copy.error());
  return PipeStream(std::move(*copy));
}

void PipeStream::close() { handle_.reset(); }

namespace {

tl::expected<FileHandle, OsError> new_instance(std::string_view pipe_name, const SecurityDescriptor& sd) {
  auto descriptor = win::descriptor_of(sd);
  if (!descriptor) return tl::unexpected(descriptor.error());
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor->get(), FALSE};
  // The first-instance flag makes the call fail with 5 when another process
  // owns the name, so no one can serve the pipe before the real server.
  HANDLE h = ::CreateNamedPipeW(win::widen(pipe_name).c_str(),
                                PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                kPipeBuffer, kPipeBuffer, 0, &attributes);
  if (h == INVALID_HANDLE_VALUE) return tl::unexpected(last_os_error());
  return win::own(h);
}

// The client has closed its end: nothing of the connection is left for it to read.
bool client_gone(HANDLE pipe) {
  DWORD available = 0;
  return !::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && ::GetLastError() == ERROR_BROKEN_PIPE;
}

}  // namespace

tl::expected<PipeInstance, OsError> PipeInstance::create(const std::filesystem::path&, std::string_view pipe_name,
                                                         const SecurityDescriptor& sd) {
  auto h = new_instance(pipe_name, sd);
  if (!h) return tl::unexpected(h.error());
  PipeInstance inst;
  inst.listener_ = std::move(*h);
  inst.name_ = std::string(pipe_name);
  inst.sd_ = sd;
  return inst;
}

PipeInstance::PipeInstance(PipeInstance&& o) noexcept
    : socket_path_(std::move(o.socket_path_)),
      name_lock_(std::move(o.name_lock_)),
      listener_(std::move(o.listener_)),
      bound_(std::exchange(o.bound_, false)),
      allowed_uids_(std::move(o.allowed_uids_)),
      sd_(std::move(o.sd_)),
      name_(std::move(o.name_)),
      served_(std::exchange(o.served_, false)) {}

PipeInstance::~PipeInstance() = default;

tl::expected<PipeStream, OsError> PipeInstance::connect() {
  if (!listener_.valid()) return tl::unexpected(OsError{kErrorPipeConnected});
  if (served_) {
    if (client_gone(win::handle_of(listener_)) && ::DisconnectNamedPipe(win::handle_of(listener_))) {
      served_ = false;
    } else {
      // Closed, the instance still lets its client read what it was sent.
      listener_.reset();
      served_ = false;
      auto h = new_instance(name_, sd_);
      if (!h) return tl::unexpected(h.error());
      listener_ = std::move(*h);
    }
  }
  const HANDLE h = win::handle_of(listener_);
  Event done;
  if (done.get() == nullptr) return tl::unexpected(last_os_error());
  OVERLAPPED ov{};
  ov.hEvent = done.get();
  if (!::ConnectNamedPipe(h, &ov)) {
    const DWORD e = ::GetLastError();
    DWORD n = 0;
    // A client that came before the call is connected already.
    if (e == ERROR_IO_PENDING) {
      if (!::GetOverlappedResult(h, &ov, &n, TRUE)) return tl::unexpected(last_os_error());
    } else if (e != ERROR_PIPE_CONNECTED) {
      return tl::unexpected(OsError{static_cast<std::uint32_t>(e)});
    }
  }
  served_ = true;
  // With one instance allowed, later clients find the pipe busy until this
  // client is done and the instance is taken again, or every handle on it
  // is closed.
  auto stream = duplicate_handle(h);
  if (!stream) return tl::unexpected(stream.error());
  return PipeStream(std::move(*stream));
}

tl::expected<PipeStream, OsError> open_pipe(const std::filesystem::path&, std::string_view pipe_name,
                                            std::string_view server_sid, std::optional<std::string>* foreign_server_sid) {
  // Identification only: the server may learn who calls, not act as them.
  HANDLE h = ::CreateFileW(win::widen(pipe_name).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (h == INVALID_HANDLE_VALUE) return tl::unexpected(last_os_error());
  auto owned = win::own(h);
  if (!owned) return tl::unexpected(owned.error());
  PipeStream conn(std::move(*owned));
  // Nothing is sent to a server that is not the expected account's.
  auto server = server_account(h);
  if (!server) return tl::unexpected(OsError{kErrorAccessDenied});
  if (!is_account(server_sid, *server)) {
    if (foreign_server_sid) *foreign_server_sid = server->sid;
    return tl::unexpected(OsError{kErrorAccessDenied});
  }
  return conn;
}

}  // namespace tovan::platform
