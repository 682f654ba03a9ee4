#include "digest.hpp"

#include <array>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace tovan {

namespace {

// Looked up once: the one-shot SHA256() looks the algorithm up on every call,
// which costs more than hashing a short text.
const EVP_MD* sha256_md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

std::string sha256_hex_prefix(std::string_view text, std::size_t bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  const EVP_MD* md = sha256_md();
  if (md == nullptr || EVP_Digest(text.data(), text.size(), digest.data(), nullptr, md, nullptr) != 1) {
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  if (bytes > digest.size()) bytes = digest.size();
  out.reserve(bytes * 2);
  for (std::size_t i = 0; i < bytes; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace tovan
