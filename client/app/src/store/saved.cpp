#include "tovan/app/saved.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace tovan {

std::optional<std::size_t> Saved::active_position() const {
  if (!active || *active >= ids.size()) return std::nullopt;
  return static_cast<std::size_t>(*active);
}

const std::string* Saved::active_id() const {
  auto at = active_position();
  return at ? &ids[*at] : nullptr;
}

tl::expected<bool, std::string> add_saved_id(Saved& saved, std::string id, bool activate) {
  std::size_t at;
  if (auto it = std::find(saved.ids.begin(), saved.ids.end(), id); it != saved.ids.end()) {
    at = static_cast<std::size_t>(it - saved.ids.begin());
  } else if (saved.ids.size() >= Saved::kMaxIds) {
    return tl::unexpected(std::string("最多保存 10 个服务 ID"));
  } else {
    saved.ids.push_back(std::move(id));
    at = saved.ids.size() - 1;
  }
  if ((activate || !saved.active_position()) && saved.active != at) {
    saved.active = at;
    return true;
  }
  return false;
}

std::string random_hex_id(std::size_t n, platform::RandomSource& random) {
  std::vector<std::uint8_t> bytes(n);
  try {
    random.fill(bytes);
  } catch (const std::system_error& e) {
    // Identifiers and secrets without real randomness would be guessable.
    throw std::runtime_error(std::string("OS randomness unavailable: ") + e.what());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace tovan
