/*
 * Computes SHA-256 through libgcrypt, either in one call or over successive update() calls closed
 * by finish(). Both routes run gcrypt_ready() before any other library call.
 */
#include "tovan/core/digest.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <gcrypt.h>

#include "tovan/core/gcrypt_ready.hpp"
#include "tovan/core/hex.hpp"

namespace tovan {

std::array<unsigned char, 32> sha256_raw(std::string_view bytes) {
  gcrypt_ready();
  std::array<unsigned char, 32> digest{};
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), bytes.data(), bytes.size());
  return digest;
}

struct Sha256::State {
  gcry_md_hd_t md = nullptr;
  bool ok = false;
  State() {
    gcrypt_ready();
    ok = gcry_md_open(&md, GCRY_MD_SHA256, 0) == 0;
  }
  ~State() { gcry_md_close(md); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;

// When the context failed to open or finish() has succeeded, the bytes are dropped silently;
// finish() reports it by returning nullopt.
void Sha256::update(std::string_view bytes) {
  if (state_->ok) gcry_md_write(state_->md, bytes.data(), bytes.size());
}

std::optional<Sha256Digest> Sha256::finish() {
  if (!state_->ok) return std::nullopt;
  Sha256Digest digest{};
  const unsigned char* d = gcry_md_read(state_->md, GCRY_MD_SHA256);
  if (d == nullptr) return std::nullopt;
  std::copy(d, d + digest.size(), digest.begin());
  // Makes the digest single-use: a second finish() returns nullopt.
  state_->ok = false;
  return digest;
}

std::string sha256_hex_prefix(std::string_view text, std::size_t bytes) {
  const auto digest = sha256_raw(text);
  // Asking for more than 32 bytes yields the whole digest, 64 hex characters.
  if (bytes > digest.size()) bytes = digest.size();
  return hex_lower(std::span(digest.data(), bytes));
}

}  // namespace tovan
