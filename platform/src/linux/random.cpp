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

RandomSource& system_random() {
  static SystemRandom source;
  return source;
}

void ScriptedRandom::fill(std::span<std::uint8_t> out) {
  for (auto& b : out) {
    b = bytes_.empty() ? 0 : bytes_[used_ % bytes_.size()];
    ++used_;
  }
}

}  // namespace tovan::platform
