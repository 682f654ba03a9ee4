#pragma once
// The one SHA-256: whole texts, or bytes given in pieces (a file read in blocks).

#include <array>
#include <memory>
#include <optional>
#include <string_view>

namespace tovan {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest sha256_raw(std::string_view bytes);

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything given, or nothing when the hash library failed
  // (out of memory); the object is spent afterwards.
  std::optional<Sha256Digest> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tovan
