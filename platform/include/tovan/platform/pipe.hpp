#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "tovan/platform/file_handle.hpp"
#include "tovan/platform/file_lock.hpp"
#include "tovan/platform/os_error.hpp"
#include "tovan/platform/sddl.hpp"
#include "tovan/platform/sid.hpp"

namespace tovan::platform {

// Named pipes. On Windows they are the system's own, one instance at a time,
// and `root` plays no part. On Linux the pipe "\\.\pipe\NAME" is the Unix stream socket
// "pipe/NAME" under the system root, with one instance at a time:
//   - no instance (between two connections, or no server): opening fails with 2;
//   - an instance that serves a client: opening fails with 231 (busy);
//   - a caller the pipe's security refuses: 5, by the socket's owner and mode,
//     and the server checks the caller's uid again (SO_PEERCRED);
//   - the client checks the server's uid too, so no one else can pose as it;
//   - a client counts as connected once the server greets it with one byte
//     (accepted or refused); a client the server never takes finds it busy.

// The socket path of a pipe name (the text after its last backslash).
std::filesystem::path pipe_socket_path(const std::filesystem::path& root, std::string_view pipe_name);

// One end of a pipe connection. Move-only; closes on destruction.
class PipeStream {
 public:
  PipeStream() = default;
  explicit PipeStream(FileHandle connection) : handle_(std::move(connection)) {}

  bool is_open() const { return handle_.valid(); }
  // Bytes read, 0 at the end of input.
  tl::expected<std::size_t, OsError> read_some(char* buf, std::size_t size);
  // The same, waiting for data at most until `deadline` (then 1460) and
  // only while `stop` is not requested (then 995).
  tl::expected<std::size_t, OsError> read_some_until(char* buf, std::size_t size,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     std::stop_token stop);
  tl::expected<void, OsError> write_all(std::string_view bytes);
  // The same, under the deadline and stop of read_some_until.
  tl::expected<void, OsError> write_all_until(std::string_view bytes, std::chrono::steady_clock::time_point deadline,
                                              std::stop_token stop);
  // A second handle on the same connection.
  tl::expected<PipeStream, OsError> duplicate() const;
  // Ends the caller's writing side; the peer reads end of input. Unix
  // sockets only: a Windows pipe cannot be half closed.
  void shutdown_write();
  void close();

 private:
  FileHandle handle_;
};

// The server's single pipe instance.
class PipeInstance {
 public:
  // Creates the instance, secured by `sd`. Fails with 5 when another process
  // owns the pipe name (the first-instance rule).
  static tl::expected<PipeInstance, OsError> create(const std::filesystem::path& root,
                                                    std::string_view pipe_name,
                                                    const SecurityDescriptor& sd);
  PipeInstance(PipeInstance&& o) noexcept;
  PipeInstance& operator=(PipeInstance&&) = delete;
  PipeInstance(const PipeInstance&) = delete;
  PipeInstance& operator=(const PipeInstance&) = delete;
  // Removes the instance: the name is free again.
  ~PipeInstance();

  // Waits for one client that the descriptor allows (others are closed at
  // once), and stops listening: until this instance is gone (or, on Linux,
  // listens again), later clients see the pipe busy. Called again, it takes
  // the next client on the same instance, so the name stays in place
  // between two clients; on Windows once the last client has closed its
  // end, else on an instance made anew, as a disconnection would throw
  // away a reply that client has not read yet.
  tl::expected<PipeStream, OsError> connect();
#ifndef _WIN32
  // Listens again while the last client is still connected: a client that
  // comes now waits for the next connect() instead of finding the pipe
  // busy, so a client that closes and opens again at once is taken without
  // a pause. (A Windows instance is its one connection: it can take no
  // other client before that one has ended.)
  tl::expected<void, OsError> listen();
  // Stops listening; the clients waiting for connect() find the pipe busy.
  void stop_listening();
#endif

 private:
  PipeInstance() = default;
  std::filesystem::path socket_path_;
  FileLock name_lock_;  // held while this instance owns the pipe name
  FileHandle listener_;  // on Windows: the pipe instance itself
  bool bound_ = false;  // the socket file is this instance's
  std::vector<std::uint32_t> allowed_uids_;
  SecurityDescriptor sd_;
  std::string name_;     // Windows: the pipe's name, to make the instance anew
  bool served_ = false;  // Windows: the instance was given to a client
};

// Opens a client connection; the server must run as the user `server_sid`.
// A server running as anyone else fails the open with 5 before a byte is
// sent, and its SID goes to `foreign_server_sid` when given.
tl::expected<PipeStream, OsError> open_pipe(const std::filesystem::path& root,
                                            std::string_view pipe_name,
                                            std::string_view server_sid = kLocalSystemSid,
                                            std::optional<std::string>* foreign_server_sid = nullptr);

}  // namespace tovan::platform
