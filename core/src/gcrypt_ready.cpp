#include "tovan/core/gcrypt_ready.hpp"

#include <gcrypt.h>

namespace tovan {

void gcrypt_ready() {
  // A function-local static runs once even when threads race to it.
  static const bool ready = [] {
    gcry_check_version(GCRYPT_VERSION);
    // Our secrets are short-lived and in ordinary memory; the secure pool
    // would only add a warning and a size limit.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  (void)ready;
}

}  // namespace tovan
