#pragma once
// Minisign keys and signatures: reading the published text formats and
// checking a signature, Ed25519 over the data (legacy) or over its BLAKE2b-512
// digest (pre-hashed), plus the signature over the trusted comment.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tovan::minisign {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
  bool operator==(const PublicKey&) const = default;
};

// A signature text may be the file as minisign writes it or the standard
// base64 encoding of that file (which travels better in a setting): both give
// the plain text with LF line ends, or none.
std::optional<std::string> normalise_text(std::string_view text);

// The key a public-key text names; lines starting with '#' are notes.
std::optional<PublicKey> load_public_key(std::string_view text);

enum class VerifyError { TooLarge, BadSignature };

// Signature texts above this many bytes are refused before anything is decoded.
inline constexpr std::size_t kMaxSignatureText = 8192;

std::optional<VerifyError> verify(const PublicKey& key, std::string_view data, std::string_view signature_text);

}  // namespace tovan::minisign
