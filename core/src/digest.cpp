#include "tovan/core/digest.hpp"

#include <array>
#include <memory>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "tovan/core/hex.hpp"

namespace tovan {

namespace {

// Looked up once, and one context per thread reused: the one-shot SHA256()
// looks the algorithm up and allocates on every call, which costs more than
// hashing a short text.
const EVP_MD* sha256_md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

bool digest_into(std::string_view text, unsigned char* out) {
  thread_local const std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  const EVP_MD* md = sha256_md();
  return md != nullptr && ctx != nullptr && EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1 &&
         EVP_DigestUpdate(ctx.get(), text.data(), text.size()) == 1 &&
         EVP_DigestFinal_ex(ctx.get(), out, nullptr) == 1;
}

}  // namespace

std::array<unsigned char, 32> sha256_raw(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  if (!digest_into(bytes, digest.data())) {
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  }
  return digest;
}

// Pieces cannot share the per-thread context: a hash may span other calls.
struct Sha256::State {
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx{EVP_MD_CTX_new()};
  bool ok = ctx != nullptr && sha256_md() != nullptr && EVP_DigestInit_ex2(ctx.get(), sha256_md(), nullptr) == 1;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  state_->ok = state_->ok && EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()) == 1;
}

std::optional<Sha256Digest> Sha256::finish() {
  Sha256Digest digest{};
  if (!state_->ok || EVP_DigestFinal_ex(state_->ctx.get(), digest.data(), nullptr) != 1) return std::nullopt;
  state_->ok = false;
  return digest;
}

std::string sha256_hex_prefix(std::string_view text, std::size_t bytes) {
  const auto digest = sha256_raw(text);
  if (bytes > digest.size()) bytes = digest.size();
  return hex_lower(std::span(digest.data(), bytes));
}

}  // namespace tovan
