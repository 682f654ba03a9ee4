#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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

// Hands out the given bytes in order, repeating them when exhausted; a list
// of zero bytes gives zeros. For tests that need known output.
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  void fill(std::span<std::uint8_t> out) override;
  std::size_t used() const { return used_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t used_ = 0;
};

}  // namespace tovan::platform
