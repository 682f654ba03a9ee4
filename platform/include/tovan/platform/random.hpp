#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace tovan::platform {

// A source of random bytes, injected wherever secrets or identifiers are made.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out` completely. The system source does not fail; should the
  // kernel refuse, it throws std::system_error, which is a crash.
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

// The system's random source: getrandom on Linux, BCryptGenRandom on Windows.
class SystemRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override;
};

RandomSource& system_random();

}  // namespace tovan::platform
