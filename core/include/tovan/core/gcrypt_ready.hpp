#pragma once

namespace tovan {

// libgcrypt must be told once per process, before any other call, that the
// caller has checked its version and needs no secure memory; the hashes and
// the signature check call this first.
void gcrypt_ready();

}  // namespace tovan
