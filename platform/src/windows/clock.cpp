#include "tovan/platform/clock.hpp"

#include <windows.h>

#include <ctime>

namespace tovan::platform {

std::chrono::nanoseconds read_boot_time() {
  // The performance counter goes on while the machine sleeps (the unbiased
  // interrupt time would not). Split and rounded as the C runtime's steady
  // clock does it, so this reading is never behind that clock's.
  LARGE_INTEGER count{}, freq{};
  if (!::QueryPerformanceFrequency(&freq) || !::QueryPerformanceCounter(&count) || freq.QuadPart <= 0)
    return std::chrono::steady_clock::now().time_since_epoch();
  const std::int64_t whole = count.QuadPart / freq.QuadPart;
  const std::int64_t part = count.QuadPart % freq.QuadPart;
  return std::chrono::seconds(whole) +
         std::chrono::nanoseconds((part * 1'000'000'000 + freq.QuadPart / 2) / freq.QuadPart);
}

LocalTime SystemClock::local_time() const {
  // The C runtime's conversion: the system's zone rules, or TZ where set.
  std::time_t t = std::chrono::system_clock::to_time_t(wall());
  std::tm tm{};
  if (::localtime_s(&tm, &t) != 0) return {};
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

}  // namespace tovan::platform
