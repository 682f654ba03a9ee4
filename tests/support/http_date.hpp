#pragma once
// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") for a Date header.

#include <cstdint>
#include <ctime>
#include <string>

namespace tovan::testing {

inline std::string http_date(std::int64_t unix) {
  const std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace tovan::testing
