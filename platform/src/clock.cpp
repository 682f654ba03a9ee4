/*
 * Reads elapsed time through boot_time_ and wall time from the standard library, and writes a
 * local time as fixed-width text.
 */
#include "tovan/platform/clock.hpp"

namespace tovan::platform {
namespace {

// Pads to two digits, so 7 gives "07"; higher digits are dropped, so 123 gives "23".
void put2(char* p, int v) {
  p[0] = static_cast<char>('0' + (v / 10) % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

Clock::Monotonic SystemClock::monotonic() const {
  return Monotonic(std::chrono::duration_cast<Monotonic::duration>(boot_time_()));
}

Clock::Wall SystemClock::wall() const { return std::chrono::system_clock::now(); }

// The one instance is built on first use and lives until the program exits.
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
