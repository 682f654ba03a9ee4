#pragma once
// The diagnostic log: one file in the logs folder, redacted lines, rotation
// into four numbered copies, and the crash marker that tells the next start
// that this run ended in a panic.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tovan/core/redact.hpp"
#include "tovan/platform/clock.hpp"

namespace tovan::platform {

inline constexpr std::string_view kLogFileName = "morvek.log";
inline constexpr std::string_view kCrashMarkerName = "crash.marker";
inline constexpr std::uintmax_t kLogRotateBytes = 1048576;
inline constexpr int kLogCopies = 4;

inline constexpr std::string_view kLevelInfo = "INFO";
inline constexpr std::string_view kLevelError = "ERROR";
inline constexpr std::string_view kLevelPanic = "PANIC";

// Where log lines go. Code that logs through an injected sink can be tested
// by reading the lines it wrote instead of the log file.
class LogSink {
 public:
  virtual ~LogSink() = default;
  // Never fails and never throws, from any thread.
  virtual void write(std::string_view level, std::string_view text) noexcept = 0;
};

// One log folder and the node names its lines are redacted with. The process
// has one (see log_line); tests make their own.
class Logger final : public LogSink {
 public:
  Logger(std::filesystem::path logs_folder, const Clock& clock);

  // Appends "<local time> <level> <redacted text>\n", rotating first when the
  // line would take the file past kLogRotateBytes. Failures drop the line.
  void write(std::string_view level, std::string_view text) noexcept override;
  void set_names(std::span<const std::string> names) noexcept;

  // Fixed at construction, so the crash path reads it without the lock.
  const std::filesystem::path& folder() const { return folder_; }

  // The crash path's write. It never waits forever: when this thread already
  // holds the lock (it crashed inside write) or another holder does not let
  // go within kCrashLockWait, the line is written without the lock, as the
  // process is about to end and a lost PANIC line is worse than a mixed one.
  void write_from_crash(std::string_view level, std::string_view text) noexcept;

  static constexpr std::chrono::milliseconds kCrashLockWait{2000};

 private:
  void write_locked(std::string_view level, std::string_view text);
  void rotate();

  const std::filesystem::path folder_;
  const std::filesystem::path current_;
  const Clock& clock_;
  std::timed_mutex mu_;
  std::atomic<std::thread::id> owner_{};  // the thread inside write_locked
  RedactNames names_{std::span<const std::string>()};  // made ready once per list, not per line
};

// Start-up: creates "<data>/logs", removes the crash marker, sets up the
// process's Logger (once), installs the panic hook and writes the start line
// "start <version> (clean)" or "... (after a crash)". True when a marker was
// found, i.e. the last run crashed.
bool start_log_and_check_crash(const std::filesystem::path& data_folder,
                        const Clock& clock = system_clock());

// Appends one line to the process's log; does nothing before
// start_log_and_check_crash. Never fails, from any thread.
void log_line(std::string_view level, std::string_view text) noexcept;

// The sink that writes through log_line: the process's log.
LogSink& process_log_sink() noexcept;

// Replaces the node names that log lines are redacted with.
void set_log_redaction_names(std::span<const std::string> names) noexcept;

// The process's Logger, or null before start_log_and_check_crash.
Logger* process_logger() noexcept;

// Writes the crash marker into the process's logs folder; false when there
// is no Logger yet or the write failed.
bool write_crash_marker() noexcept;

}  // namespace tovan::platform
