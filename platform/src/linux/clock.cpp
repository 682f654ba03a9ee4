/*
 * Reads time since boot, suspend included, and the wall clock as local calendar fields; both
 * return a fallback value rather than an error.
 */
#include "tovan/platform/clock.hpp"

#include <time.h>

#include <ctime>

namespace tovan::platform {

std::chrono::nanoseconds read_boot_time() {
  timespec ts{};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

LocalTime SystemClock::local_time() const {
  std::time_t t = std::chrono::system_clock::to_time_t(wall());
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return {};
  // tm counts years from 1900 and months from 0.
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

}  // namespace tovan::platform
