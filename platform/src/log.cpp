/*
 * Keeps one process-wide log file under the data folder, rotates it by size and notes at start
 * whether the last run left a crash marker. Lines from log_line or the sink reach the single
 * Logger through an atomic pointer, are stamped and redacted, and are appended under one timed
 * lock. Until start_log_and_check_crash has run there is no Logger, so lines and names passed in
 * are dropped.
 */
#include "tovan/platform/log.hpp"

#include <string>
#include <system_error>

#include <fmt/format.h>

#include "tovan/core/redact.hpp"
#include "tovan/core/version.hpp"
#include "tovan/platform/atomic_file.hpp"
#include "tovan/platform/crash.hpp"
#include "log_append.hpp"

namespace tovan::platform {
namespace fs = std::filesystem;
namespace {

std::atomic<Logger*> g_logger{nullptr};

fs::path numbered(const fs::path& current, int n) {
  fs::path out = current;
  out += fmt::format(".{}", n);
  return out;
}

}  // namespace

Logger::Logger(fs::path logs_folder, const Clock& clock)
    : folder_(std::move(logs_folder)), current_(folder_ / kLogFileName), clock_(clock) {}

// Shifts the copies up by one, oldest first so that no rename lands on a copy still needed: with
// three copies, .3 is removed, .2 becomes .3, .1 becomes .2 and the current file becomes .1.
// Errors are ignored, since a copy may not exist yet.
void Logger::rotate() {
  std::error_code ec;
  fs::remove(numbered(current_, kLogCopies), ec);
  for (int n = kLogCopies - 1; n >= 1; --n) fs::rename(numbered(current_, n), numbered(current_, n + 1), ec);
  fs::rename(current_, numbered(current_, 1), ec);
}

void Logger::write_locked(std::string_view level, std::string_view text) {
  char stamp[20];
  format_local_time(clock_.local_time(), stamp);
  const std::string line = fmt::format("{} {} {}\n", stamp, level, redact_line(text, names_));
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(current_, ec);
  // A missing file makes file_size fail, which counts as nothing to rotate; the append then
  // creates it.
  if (!ec && size + line.size() > kLogRotateBytes) rotate();
  detail::append_to_file(current_, line);
}

namespace {

// Holds the log lock and notes which thread holds it.
class OwnedLock {
 public:
  OwnedLock(std::timed_mutex& mu, std::atomic<std::thread::id>& owner, bool locked)
      : mu_(mu), owner_(owner), locked_(locked) {
    if (locked_) owner_.store(std::this_thread::get_id());
  }
  ~OwnedLock() {
    if (!locked_) return;
    // Cleared before the unlock; afterwards it could wipe the id the next holder has just stored.
    owner_.store(std::thread::id{});
    mu_.unlock();
  }
  OwnedLock(const OwnedLock&) = delete;
  OwnedLock& operator=(const OwnedLock&) = delete;

 private:
  std::timed_mutex& mu_;
  std::atomic<std::thread::id>& owner_;
  bool locked_;
};

}  // namespace

void Logger::write(std::string_view level, std::string_view text) noexcept {
  try {
    mu_.lock();
    OwnedLock held(mu_, owner_, true);
    write_locked(level, text);
  } catch (...) {
    // A line that cannot be built is dropped; the log never fails its caller.
  }
}

void Logger::write_from_crash(std::string_view level, std::string_view text) noexcept {
  try {
    // A crash inside write_locked leaves this thread holding the lock, and trying to take it again
    // would be undefined for a timed_mutex. Another thread's lock is waited for only up to
    // kCrashLockWait; after that the line is written without it.
    const bool mine = owner_.load() == std::this_thread::get_id();
    OwnedLock held(mu_, owner_, !mine && mu_.try_lock_for(kCrashLockWait));
    write_locked(level, text);
  } catch (...) {
  }
}

void Logger::set_names(std::span<const std::string> names) noexcept {
  try {
    // Made ready before the lock, so writers wait only for the swap.
    RedactNames ready(names);
    mu_.lock();
    OwnedLock held(mu_, owner_, true);
    // The old names leave in `ready`, which is destroyed after `held` and so outside the lock.
    std::swap(names_, ready);
  } catch (...) {
  }
}

Logger* process_logger() noexcept { return g_logger.load(); }

bool start_log_and_check_crash(const fs::path& data_folder, const Clock& clock) {
  const fs::path logs = data_folder / "logs";
  std::error_code ec;
  fs::create_directories(logs, ec);
  // Removing the marker both detects the crash and resets the sign for the next start.
  const bool crashed = fs::remove(logs / kCrashMarkerName, ec) && !ec;

  // Set up once; a second call keeps the first Logger (it is never freed).
  Logger* expected = nullptr;
  auto* fresh = new Logger(logs, clock);
  if (!g_logger.compare_exchange_strong(expected, fresh)) delete fresh;

  install_panic_hook();
  log_line(kLevelInfo, fmt::format("start {} ({})", kAppVersion, crashed ? "after a crash" : "clean"));
  return crashed;
}

void log_line(std::string_view level, std::string_view text) noexcept {
  if (Logger* logger = g_logger.load()) logger->write(level, text);
}

LogSink& process_log_sink() noexcept {
  struct ProcessSink final : LogSink {
    void write(std::string_view level, std::string_view text) noexcept override { log_line(level, text); }
  };
  static ProcessSink sink;
  return sink;
}

void set_log_redaction_names(std::span<const std::string> names) noexcept {
  if (Logger* logger = g_logger.load()) logger->set_names(names);
}

bool write_crash_marker() noexcept {
  Logger* logger = g_logger.load();
  if (logger == nullptr) return false;
  try {
    return atomic_write(logger->folder() / kCrashMarkerName, "1").has_value();
  } catch (...) {
    return false;
  }
}

}  // namespace tovan::platform
