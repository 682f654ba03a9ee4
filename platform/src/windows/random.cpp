#include "tovan/platform/random.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <system_error>

namespace tovan::platform {

void SystemRandom::fill(std::span<std::uint8_t> out) {
  // The system's preferred generator; it takes at most a ULONG per call.
  while (!out.empty()) {
    const auto n = static_cast<ULONG>(std::min<std::size_t>(out.size(), 1u << 30));
    const NTSTATUS status = ::BCryptGenRandom(nullptr, out.data(), n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) throw std::system_error(static_cast<int>(status), std::system_category(), "OS randomness");
    out = out.subspan(n);
  }
}

}  // namespace tovan::platform
