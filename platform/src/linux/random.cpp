/*
 * Fills a buffer from getrandom, resuming after a short read or a signal until nothing is left;
 * any other error throws.
 */
#include "tovan/platform/random.hpp"

#include <cerrno>
#include <system_error>

#include <sys/random.h>

namespace tovan::platform {

void SystemRandom::fill(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::system_category(), "OS randomness");
    }
    out = out.subspan(static_cast<std::size_t>(n));
  }
}

}  // namespace tovan::platform
