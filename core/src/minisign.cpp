/*
 * Checks minisign signatures over data held in memory, with libgcrypt doing the Ed25519 and
 * BLAKE2b work. Key and signature texts both go through normalise_text, which accepts the plain
 * minisign form or the whole text wrapped in base64. verify then splits the signature into its
 * parts, compares key ids, checks the signature over the data and last the one over the trusted
 * comment. An empty result from verify means success; a value is the reason for refusal.
 */
#include "tovan/core/minisign.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <gcrypt.h>

#include "base64.hpp"
#include "tovan/core/gcrypt_ready.hpp"
#include "tovan/core/subscription.hpp"
#include "tovan/core/utf8.hpp"

namespace tovan::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing space belongs to the prefix: read_signature cuts by this length, and the signed
// comment starts after the space.
constexpr std::string_view kTrusted = "trusted comment: ";

std::string crlf_to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before an LF is dropped; a lone CR stays in the text.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

bool starts_untrusted(std::string_view text) {
  return text.size() >= kUntrusted.size() && text.starts_with(kUntrusted);
}

// Empty lines are kept, so text ending in LF yields a last empty line and empty text yields one
// empty line. The views point into the argument, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t lf = text.find('\n', start);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    lines.push_back(text.substr(start, end - start));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

std::optional<std::string> base64_line(std::string_view line, std::size_t size) {
  auto bytes = decode_base64(utf8::trim(line), false, true);
  // The exact size check lets callers cut fixed offsets out of the result without further bounds
  // checks.
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

struct SexpFree {
  void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<gcry_sexp, SexpFree>;

// Returns null when libgcrypt rejects the expression, so callers must test the result before using
// it.
Sexp build_sexp(const char* format, auto... args) {
  gcry_sexp_t s = nullptr;
  if (gcry_sexp_build(&s, nullptr, format, args...) != 0) return nullptr;
  return Sexp(s);
}

bool ed25519_verify(const PublicKey& key, std::string_view message, std::string_view signature) {
  // The length must be checked first, because the code below reads two 32-byte halves, r and s,
  // straight from the buffer.
  if (signature.size() != 64) return false;
  gcrypt_ready();
  // Each %b takes an int length followed by a pointer, hence the casts from size_t.
  const Sexp pub = build_sexp("(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                              static_cast<int>(key.key.size()), key.key.data());
  const Sexp sig = build_sexp("(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(), 32, signature.data() + 32);
  const Sexp data = build_sexp("(data (flags eddsa) (hash-algo sha512) (value %b))",
                               static_cast<int>(message.size()), message.data());
  // An expression that could not be built counts as a failed check, the same as a wrong signature.
  return pub && sig && data && gcry_pk_verify(sig.get(), data.get(), pub.get()) == 0;
}

std::optional<std::string> blake2b512(std::string_view data) {
  gcrypt_ready();
  std::string out(64, '\0');
  gcry_md_hash_buffer(GCRY_MD_BLAKE2B_512, out.data(), data.data(), data.size());
  return out;
}

// The parts of a signature file that the check needs.
struct Signature {
  bool prehashed = false;
  std::string key_id;     // 8 bytes
  std::string signature;  // 64 bytes
  std::string trusted_comment;
  std::string global_signature;  // 64 bytes
};

// Expects four lines: untrusted comment, main signature, trusted comment, global signature. The
// main line decodes to 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the signature.
// Lines after the fourth are ignored.
std::optional<Signature> read_signature(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() < 4 || !starts_untrusted(lines[0]) || !lines[2].starts_with(kTrusted)) return std::nullopt;
  auto main = base64_line(lines[1], 74);
  auto global = base64_line(lines[3], 64);
  if (!main || !global) return std::nullopt;
  Signature s;
  // "ED" means the signature covers the BLAKE2b-512 digest of the data, "Ed" the data itself;
  // other values are refused.
  const std::string_view algorithm = std::string_view(*main).substr(0, 2);
  if (algorithm == "ED") {
    s.prehashed = true;
  } else if (algorithm != "Ed") {
    return std::nullopt;
  }
  s.key_id = main->substr(2, 8);
  s.signature = main->substr(10, 64);
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  s.global_signature = std::move(*global);
  return s;
}

}  // namespace

std::optional<std::string> normalise_text(std::string_view text) {
  const std::string unix_text = crlf_to_lf(text);
  const std::string_view trimmed = utf8::trim(unix_text);
  if (starts_untrusted(trimmed)) return std::string(trimmed);
  // Base64 may be wrapped over several lines, so inner whitespace goes before decoding. The
  // decoded text is not trimmed and must begin with the untrusted comment at once.
  auto decoded = decode_base64(remove_whitespace(trimmed), false, true);
  if (!decoded || !utf8::valid(*decoded)) return std::nullopt;
  std::string plain = crlf_to_lf(*decoded);
  if (!starts_untrusted(plain)) return std::nullopt;
  return plain;
}

std::optional<PublicKey> load_public_key(std::string_view text) {
  std::string kept;
  for (std::string_view line : lines_of(text)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Lines starting with "#" are dropped before normalising, since they would hide the prefix and
    // spoil the base64 form.
    if (utf8::trim(line).starts_with('#')) continue;
    if (!kept.empty()) kept += '\n';
    kept += line;
  }
  const auto normal = normalise_text(utf8::trim(kept));
  if (!normal) return std::nullopt;
  bool comment_seen = false;
  for (std::string_view line : lines_of(*normal)) {
    if (utf8::trim(line).empty()) continue;
    // normalise_text has ensured that the text starts with the untrusted comment, so the first
    // non-blank line is skipped and the next must be the key.
    if (!comment_seen) {
      comment_seen = true;
      continue;
    }
    // A key is 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key. It is marked
    // "Ed" even when it is used to check "ED" signatures.
    const auto bytes = base64_line(line, 42);
    if (!bytes || bytes->substr(0, 2) != "Ed") return std::nullopt;
    PublicKey key;
    std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
    std::copy_n(bytes->begin() + 10, 32, key.key.begin());
    return key;
  }
  return std::nullopt;
}

std::optional<VerifyError> verify(const PublicKey& key, std::string_view data, std::string_view signature_text) {
  // The limit comes first so that oversized text is refused before it is copied or decoded.
  if (signature_text.size() > kMaxSignatureText) return VerifyError::TooLarge;
  const auto normal = normalise_text(utf8::trim(signature_text));
  if (!normal) return VerifyError::BadSignature;
  const auto sig = read_signature(*normal);
  // The key id only tells which key was used, so a mismatch ends the check early; the signatures
  // decide the rest.
  if (!sig || std::memcmp(key.key_id.data(), sig->key_id.data(), key.key_id.size()) != 0) {
    return VerifyError::BadSignature;
  }
  std::optional<std::string> digest;
  if (sig->prehashed) {
    digest = blake2b512(data);
    if (!digest) return VerifyError::BadSignature;
  }
  if (!ed25519_verify(key, digest ? std::string_view(*digest) : data, sig->signature)) {
    return VerifyError::BadSignature;
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment. Without
  // this step the comment could be altered while the data still verified.
  if (!ed25519_verify(key, sig->signature + sig->trusted_comment, sig->global_signature)) {
    return VerifyError::BadSignature;
  }
  return std::nullopt;
}

}  // namespace tovan::minisign
