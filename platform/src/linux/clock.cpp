#include "tovan/platform/clock.hpp"

#include <time.h>

#include <ctime>


namespace tovan::platform {
namespace {

void put2(char* p, int v) {
  p[0] = static_cast<char>('0' + (v / 10) % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

std::chrono::nanoseconds read_boot_time() {
  timespec ts{};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

Clock::Monotonic SystemClock::monotonic() const {
  return Monotonic(std::chrono::duration_cast<Monotonic::duration>(boot_time_()));
}

Clock::Wall SystemClock::wall() const { return std::chrono::system_clock::now(); }

LocalTime SystemClock::local_time() const {
  std::time_t t = std::chrono::system_clock::to_time_t(wall());
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return {};
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

void format_local_time(const LocalTime& t, char (&out)[20]) {
  int y = t.year;
  if (y < 0 || y > 9999) y = 0;  // keeps the stamp 19 characters long
  out[0] = static_cast<char>('0' + y / 1000);
  out[1] = static_cast<char>('0' + y / 100 % 10);
  put2(out + 2, y % 100);
  out[4] = '-';
  put2(out + 5, t.month);
  out[7] = '-';
  put2(out + 8, t.day);
  out[10] = ' ';
  put2(out + 11, t.hour);
  out[13] = ':';
  put2(out + 14, t.minute);
  out[16] = ':';
  put2(out + 17, t.second);
  out[19] = '\0';
}

}  // namespace tovan::platform
