#pragma once
#include <chrono>
#include <cstdint>

namespace tovan::platform {

// A calendar time in the user's time zone, as a log stamp or the evening
// slot of the line history needs it.
struct LocalTime {
  int year = 1970;
  int month = 1;   // 1..12
  int day = 1;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..60
  bool operator==(const LocalTime&) const = default;
};

// The three clocks the program reads. Everything that looks at time takes a
// Clock, so tests can run on a clock they move by hand.
class Clock {
 public:
  using Monotonic = std::chrono::steady_clock::time_point;
  using Wall = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  // For measuring intervals; never jumps.
  virtual Monotonic monotonic() const = 0;
  // Real-world time; may jump when the user or NTP sets it.
  virtual Wall wall() const = 0;
  // The wall time broken down under the system's time-zone rules.
  virtual LocalTime local_time() const = 0;

  int local_hour() const { return local_time().hour; }
  std::int64_t unix_seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(wall().time_since_epoch()).count();
  }
};

// Time since boot, counting the time the machine slept: a refresh or retry
// that fell due during a long sleep is due at once after the wake-up.
std::chrono::nanoseconds read_boot_time();

// The real clocks of this machine. The monotonic reading comes from
// `boot_time` (tests hand in their own reader).
class SystemClock final : public Clock {
 public:
  using BootTimeReader = std::chrono::nanoseconds (*)();
  explicit SystemClock(BootTimeReader boot_time = &read_boot_time) : boot_time_(boot_time) {}
  Monotonic monotonic() const override;
  Wall wall() const override;
  LocalTime local_time() const override;

 private:
  BootTimeReader boot_time_;
};

// The process-wide real clock, for code that has nothing injected.
const Clock& system_clock();

// "%Y-%m-%d %H:%M:%S": 19 characters, 24-hour clock, no zone.
void format_local_time(const LocalTime& t, char (&out)[20]);

}  // namespace tovan::platform
