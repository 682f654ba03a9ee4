/*
 * Fills spans from a fixed byte list, continuing its position across calls.
 */
#include "tovan/platform/random_scripted.hpp"

namespace tovan::platform {

void ScriptedRandom::fill(std::span<std::uint8_t> out) {
  for (auto& b : out) {
    b = bytes_.empty() ? 0 : bytes_[used_ % bytes_.size()];
    ++used_;
  }
}

}  // namespace tovan::platform
