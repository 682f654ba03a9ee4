#pragma once
// The crash path. An unexpected failure of the program itself (a panic) is an
// exception that escapes a task or a thread: it leaves a "PANIC" line in the
// log and the crash marker, so the next start reports "after a crash".

#include <cstdint>
#include <exception>
#include <source_location>
#include <stdexcept>
#include <string>

namespace tovan::platform {

struct PanicInfo {
  std::string file;  // empty when unknown
  std::uint32_t line = 0;
  std::string message;  // empty when the payload was not text
};

// What panic() throws: a programming error with the place it was raised.
class Panic : public std::logic_error {
 public:
  Panic(const std::string& message, std::source_location where)
      : std::logic_error(message), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

// Raises a panic at the caller's location.
[[noreturn]] void panic(const std::string& message,
                        std::source_location where = std::source_location::current());

// Location and message of an escaped exception. The location is the one of a
// Panic, else `fallback`; the message is the text of a std::exception, a
// thrown string or C string, else empty.
PanicInfo describe_exception(std::exception_ptr e, std::source_location fallback) noexcept;

// "at {file}:{line}: {message}", the text of the "PANIC" line.
std::string panic_text(const PanicInfo& info);

// Writes the "PANIC" line and the crash marker (both only once the log is set up).
void report_panic(const PanicInfo& info) noexcept;

// Installs the terminate handler that reports the escaping exception and
// then hands over to the handler installed before it. Idempotent.
void install_panic_hook() noexcept;

// Runs a task body; an exception escaping it is reported as a panic and
// absorbed, as the task runtime does. Answers whether the body finished.
template <class F>
bool run_guarded(F&& body, std::source_location where = std::source_location::current()) noexcept {
  try {
    body();
    return true;
  } catch (...) {
    report_panic(describe_exception(std::current_exception(), where));
    return false;
  }
}

// Completion handler for a spawned coroutine: reports what escaped it.
struct ReportEscapes {
  std::source_location where = std::source_location::current();
  void operator()(std::exception_ptr e) const noexcept {
    if (e) report_panic(describe_exception(e, where));
  }
};

}  // namespace tovan::platform
