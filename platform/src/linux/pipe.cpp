/*
 * Provides named pipes between local programs over Unix stream sockets, with a lock file beside
 * each socket to show that its name is owned. create() takes the lock and then listens; connect()
 * accepts one allowed client, stops listening and sends a greeting byte, and the next connect()
 * listens again. A client in open_pipe() checks the server's user and waits for that byte, so a
 * connection still in the queue is not mistaken for a served one.
 */
#include "tovan/platform/pipe.hpp"

#include <algorithm>
#include <utility>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "tovan/platform/file_lock.hpp"

namespace tovan::platform {
namespace {

// The suffix joins the file name and makes no new path component: pipe/demo becomes
// pipe/demo.lock.
std::filesystem::path lock_path(const std::filesystem::path& socket) {
  auto p = socket;
  p += ".lock";
  return p;
}

tl::expected<sockaddr_un, OsError> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  // On Linux sun_path holds 108 bytes with the closing zero, so a path may have 107. A longer one
  // is refused, as cutting it would name another socket.
  if (s.size() >= sizeof addr.sun_path) return tl::unexpected(OsError{kErrorInvalidParameter});
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// The user id comes from the kernel, not from anything the peer sent.
tl::expected<std::uint32_t, OsError> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return tl::unexpected(last_os_error());
  return static_cast<std::uint32_t>(cred.uid);
}

// The server's first byte on a connection: the client is served, or refused.
constexpr char kAccepted = 1;
constexpr char kRefused = 0;
// How long a client waits to be taken by a server that is listening.
constexpr int kGreetingSeconds = 5;

// Whether a live server holds the pipe name (its lock is taken).
bool name_owned(const std::filesystem::path& socket) {
  // A shared lock cannot be had while the server holds its exclusive one. Any other failure counts
  // as not owned.
  auto probe = FileLock::try_acquire(lock_path(socket), LockKind::Shared);
  return !probe && probe.error() == std::errc::operation_would_block;
}

}  // namespace

std::filesystem::path pipe_socket_path(const std::filesystem::path& root, std::string_view pipe_name) {
  // Both "\\.\pipe\demo" and plain "demo" give root/pipe/demo.
  auto slash = pipe_name.rfind('\\');
  auto name = slash == std::string_view::npos ? pipe_name : pipe_name.substr(slash + 1);
  return root / "pipe" / std::string(name);
}

tl::expected<std::size_t, OsError> PipeStream::read_some(char* buf, std::size_t size) {
  while (true) {
    ssize_t n = ::read(handle_.native(), buf, size);
    // A result of 0 is the end of the stream, not an error.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return tl::unexpected(last_os_error());
  }
}

namespace {

// Waits until `fd` is ready for `events`, the deadline passes (1460) or the
// stop is requested (995). The stop wakes the wait through an eventfd.
tl::expected<void, OsError> wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline,
                                       const std::stop_token& stop) {
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return tl::unexpected(last_os_error());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{wake};
  // Declared after closer so that it is destroyed first. Its destructor waits for a callback
  // running in another thread, which therefore never writes to a closed descriptor.
  std::stop_callback on_stop(stop, [wake] {
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  while (true) {
    if (stop.stop_requested()) return tl::unexpected(OsError{kErrorOperationAborted});
    // Rounded up, so 0.4 ms left still waits 1 ms; rounded down it would be 0 and time out early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return tl::unexpected(OsError{kErrorTimeout});
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    // poll() takes an int, so one wait is capped at 2^30 ms, about 12 days. When it runs out, the
    // loop looks at the deadline again.
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(last_os_error());
    }
    // Looked at first, so a stop wins over data that arrived with it.
    if (fds[1].revents != 0) return tl::unexpected(OsError{kErrorOperationAborted});
    // Hang-up and error bits count as ready too; the read or send that follows reports them.
    if (fds[0].revents != 0) return {};
  }
}

}  // namespace

tl::expected<std::size_t, OsError> PipeStream::read_some_until(char* buf, std::size_t size,
                                                               std::chrono::steady_clock::time_point deadline,
                                                               std::stop_token stop) {
  // Waits once and reads once, so fewer than size bytes may come back.
  if (auto ready = wait_ready(handle_.native(), POLLIN, deadline, stop); !ready) return tl::unexpected(ready.error());
  return read_some(buf, size);
}

tl::expected<void, OsError> PipeStream::write_all_until(std::string_view bytes,
                                                        std::chrono::steady_clock::time_point deadline,
                                                        std::stop_token stop) {
  while (!bytes.empty()) {
    if (auto ready = wait_ready(handle_.native(), POLLOUT, deadline, stop); !ready) return tl::unexpected(ready.error());
    // Ready for writing promises only some room. Without MSG_DONTWAIT a large block could hold the
    // call past its deadline.
    ssize_t n = ::send(handle_.native(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      // EAGAIN goes back to wait_ready(), which checks the deadline and the stop. If that ends the
      // call, the bytes already sent stay sent and their count is not reported.
      if (errno == EINTR || errno == EAGAIN) continue;
      return tl::unexpected(last_os_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

tl::expected<void, OsError> PipeStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns writing to a closed peer into an error return; otherwise SIGPIPE could
    // end the process.
    ssize_t n = ::send(handle_.native(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(last_os_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Both streams share one connection: shutdown_write() on either ends sending for both, while
// closing one leaves the other open.
tl::expected<PipeStream, OsError> PipeStream::duplicate() const {
  int fd = ::fcntl(handle_.native(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return tl::unexpected(last_os_error());
  return PipeStream(FileHandle(fd));
}

// The peer then reads the end of the stream, and this side can still read its answer.
void PipeStream::shutdown_write() {
  if (handle_.valid()) ::shutdown(handle_.native(), SHUT_WR);
}

void PipeStream::close() { handle_.reset(); }

tl::expected<PipeInstance, OsError> PipeInstance::create(const std::filesystem::path& root,
                                                         std::string_view pipe_name,
                                                         const SecurityDescriptor& sd) {
  PipeInstance inst;
  inst.socket_path_ = pipe_socket_path(root, pipe_name);
  inst.allowed_uids_ = granted_uids(sd);
  auto addr = address_of(inst.socket_path_);
  if (!addr) return tl::unexpected(addr.error());
  auto dir = inst.socket_path_.parent_path();
  // Makes only the last directory, so root itself must exist.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return tl::unexpected(last_os_error());

  // Must come before listen(), which renames its socket over whatever has the name and would push
  // out a live server.
  auto lock = FileLock::try_acquire(lock_path(inst.socket_path_), LockKind::Exclusive, 0600);
  if (!lock) {
    return tl::unexpected(lock.error() == std::errc::operation_would_block ? OsError{kErrorAccessDenied}
                                                                           : os_error_from_errno(lock.error().value()));
  }
  inst.name_lock_ = std::move(*lock);
  // The name's lock has the pipe's own rights: its clients may look whether
  // a server holds the name, and no one else may open it to hold it.
  if (auto applied = apply_security_to_path(lock_path(inst.socket_path_), sd, false); !applied)
    return tl::unexpected(applied.error());
  // listen() applies this descriptor to each socket it makes, so it has to be set first.
  inst.sd_ = sd;
  if (auto listening = inst.listen(); !listening) return tl::unexpected(listening.error());
  return inst;
}

tl::expected<void, OsError> PipeInstance::listen() {
  if (listener_.valid()) return {};
  // The new socket is made beside the name and then renamed over it, so the
  // name is never missing: over the socket of this instance's last listener,
  // or one left by a server that died.
  auto fresh = socket_path_;
  // The longer name must fit in sun_path too, which leaves 103 bytes for the real one.
  fresh += ".new";
  auto addr = address_of(fresh);
  if (!addr) return tl::unexpected(addr.error());
  ::unlink(fresh.c_str());
  FileHandle listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return tl::unexpected(last_os_error());
  if (::bind(listener.native(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return tl::unexpected(last_os_error());
  // Secured and listening before anyone can reach it by the name.
  auto placed = [&]() -> tl::expected<void, OsError> {
    if (auto applied = apply_security_to_path(fresh, sd_, false); !applied) return applied;
    // Renaming moves the name and not the socket, so clients that connect by the final path reach
    // this listener.
    if (::listen(listener.native(), 1) != 0 || ::rename(fresh.c_str(), socket_path_.c_str()) != 0)
      return tl::unexpected(last_os_error());
    return {};
  }();
  if (!placed) {
    ::unlink(fresh.c_str());
    return placed;
  }
  // From here on the destructor removes the name.
  bound_ = true;
  listener_ = std::move(listener);
  return {};
}

// Clients waiting in the listener's queue are reset: to them the pipe is busy.
void PipeInstance::stop_listening() { listener_.reset(); }

// The source must give up bound_, or its destructor would unlink the socket that the new object is
// serving.
PipeInstance::PipeInstance(PipeInstance&& o) noexcept
    : socket_path_(std::move(o.socket_path_)),
      name_lock_(std::move(o.name_lock_)),
      listener_(std::move(o.listener_)),
      bound_(std::exchange(o.bound_, false)),
      allowed_uids_(std::move(o.allowed_uids_)),
      sd_(std::move(o.sd_)),
      name_(std::move(o.name_)),
      served_(o.served_) {}

PipeInstance::~PipeInstance() {
  // The name is unlinked while the lock is still held. After the release it might already belong
  // to the next server's socket.
  listener_.reset();
  if (bound_) ::unlink(socket_path_.c_str());
  name_lock_.release();  // only now may another server take the name
}

tl::expected<PipeStream, OsError> PipeInstance::connect() {
  // Taking the previous client closed the listener, so this sets up a new one.
  if (auto listening = listen(); !listening) return tl::unexpected(listening.error());
  while (true) {
    int fd = ::accept4(listener_.native(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // ECONNABORTED means a client gave up before it was accepted; the next one is awaited.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return tl::unexpected(last_os_error());
    }
    auto uid = peer_uid(fd);
    // Root is let in whatever the descriptor grants. If the user cannot be read, the client is
    // refused.
    bool allowed = uid && *uid == 0;
    for (auto u : allowed_uids_) allowed = allowed || (uid && *uid == u);
    if (!allowed) {
      (void)::send(fd, &kRefused, 1, MSG_NOSIGNAL);
      ::close(fd);
      // A refused client does not end the wait for an allowed one.
      continue;
    }
    // Comes before the greeting, so by the time this client knows it is served, no other can queue
    // up.
    stop_listening();
    if (::send(fd, &kAccepted, 1, MSG_NOSIGNAL) != 1) {
      ::close(fd);
      // The client left before its greeting. The caller may call connect() again, which listens
      // anew.
      return tl::unexpected(OsError{kErrorNoData});
    }
    return PipeStream(FileHandle(fd));
  }
}

tl::expected<PipeStream, OsError> open_pipe(const std::filesystem::path& root,
                                            std::string_view pipe_name, std::string_view server_sid,
                                            std::optional<std::string>* foreign_server_sid) {
  auto path = pipe_socket_path(root, pipe_name);
  auto addr = address_of(path);
  if (!addr) return tl::unexpected(addr.error());
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return tl::unexpected(last_os_error());
  PipeStream conn{FileHandle(s)};
  if (::connect(s, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    // Saved at once, because later calls may change errno.
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return tl::unexpected(OsError{kErrorFileNotFound});
    if (err == EACCES || err == EPERM) return tl::unexpected(OsError{kErrorAccessDenied});
    // A socket without a listener refuses both when its server is busy with another client and
    // when the server has died. The lock tells the two apart: held means busy, free means there is
    // no pipe.
    if (err == ECONNREFUSED || err == EAGAIN)
      return tl::unexpected(OsError{name_owned(path) ? kErrorPipeBusy : kErrorFileNotFound});
    return tl::unexpected(os_error_from_errno(err));
  }
  auto uid = peer_uid(s);
  if (!uid) return tl::unexpected(uid.error());
  // Compared before a byte is read or sent. On a mismatch the caller can learn whose server it
  // met.
  if (uid_for_sid(server_sid) != *uid) {
    if (foreign_server_sid) *foreign_server_sid = sid_for_uid(*uid);
    return tl::unexpected(OsError{kErrorAccessDenied});
  }
  // Connected is not yet served: only the server's greeting says so.
  timeval wait{kGreetingSeconds, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char greeting = 0;
  ssize_t n;
  do {
    n = ::recv(s, &greeting, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n == 1 && greeting == kRefused) return tl::unexpected(OsError{kErrorAccessDenied});
  // A timeout, a reset and a close without greeting all mean that this client was not taken.
  if (n != 1 || greeting != kAccepted) return tl::unexpected(OsError{kErrorPipeBusy});
  // The limit was for the greeting only; zero lets later reads wait as long as they need.
  timeval none{0, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  return conn;
}

}  // namespace tovan::platform
