/*
 * Turns an uncaught exception into a log record and a crash marker before the process ends. The
 * installed terminate handler describes the current exception, reports it through the process
 * logger, then runs the handler that was there before it. The steps that run while the process is
 * dying are noexcept and swallow their own failures.
 */
#include "tovan/platform/crash.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "tovan/platform/log.hpp"

namespace tovan::platform {
namespace {

std::terminate_handler g_previous = nullptr;
std::atomic<bool> g_terminating{false};

[[noreturn]] void on_terminate() noexcept {
  // A second failure inside the crash path must not loop back into it.
  if (!g_terminating.exchange(true)) report_panic(describe_exception(std::current_exception(), {}));
  // The earlier handler gets its turn after the report; abort covers the case where there is none
  // or it returns.
  if (g_previous != nullptr) g_previous();
  std::abort();
}

}  // namespace

void panic(const std::string& message, std::source_location where) { throw Panic(message, where); }

// The fallback location stands unless a Panic brings its own, and an unknown exception type leaves
// the message as it was. The outer try catches what the inner handlers throw themselves, such as a
// failed string copy.
PanicInfo describe_exception(std::exception_ptr e, std::source_location fallback) noexcept {
  PanicInfo info;
  try {
    info.file = *fallback.file_name() != '\0' ? fallback.file_name() : "?";
    info.line = fallback.line();
    if (!e) return info;
    try {
      std::rethrow_exception(e);
    } catch (const Panic& p) {
      info.file = p.where().file_name();
      info.line = p.where().line();
      info.message = p.what();
    } catch (const std::exception& x) {
      info.message = x.what();
    } catch (const std::string& s) {
      info.message = s;
    } catch (const char* s) {
      if (s != nullptr) info.message = s;
    } catch (...) {
    }
  } catch (...) {
  }
  return info;
}

std::string panic_text(const PanicInfo& info) {
  return fmt::format("at {}:{}: {}", info.file, info.line, info.message);
}

void report_panic(const PanicInfo& info) noexcept {
  Logger* logger = process_logger();
  if (logger == nullptr) return;
  try {
    logger->write_from_crash(kLevelPanic, panic_text(info));
  } catch (...) {
  }
  // Reached even when logging threw, but not when there is no logger.
  write_crash_marker();
}

void install_panic_hook() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    g_previous = std::set_terminate(on_terminate);
    // Keeping our own handler as the previous one would make it call itself without end.
    if (g_previous == on_terminate) g_previous = nullptr;
  });
}

}  // namespace tovan::platform
