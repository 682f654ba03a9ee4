/*
 * Hands out one process-wide random source, built on the first call.
 */
#include "tovan/platform/random.hpp"

namespace tovan::platform {

RandomSource& system_random() {
  static SystemRandom source;
  return source;
}

}  // namespace tovan::platform
