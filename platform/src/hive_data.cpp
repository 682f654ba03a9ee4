/*
 * Holds a registry hive in memory as an ordered map from key path to values, and converts it to
 * and from JSON. Paths are normalised and lowercased before each lookup, so case and extra
 * backslashes make no difference, while the first spelling is kept beside the data for output. A
 * key must be created before values can be set in it. Loading goes through the same create and set
 * calls as other changes, so it follows the same rules.
 */
#include "tovan/platform/registry.hpp"

#include <nlohmann/json.hpp>

#include "tovan/core/hex.hpp"

namespace tovan::platform {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// "\\A\\\\b\\" -> "A\\b": empty names between separators are dropped.
std::string normalise(std::string_view path) {
  std::string out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('\\', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) {
      if (!out.empty()) out += '\\';
      out.append(path.substr(i, j - i));
    }
    i = j + 1;
  }
  return out;
}

// The backslash test keeps siblings apart: "run\x" is under "run", but "runonce" is not.
bool is_under(const std::string& key, const std::string& base) {
  return key == base || (key.size() > base.size() && key.compare(0, base.size(), base) == 0 &&
                         key[base.size()] == '\\');
}

// Accepts lowercase digits only, the form to_json writes; "1f" gives 1 * 16 + 15 = 31. On failure
// the output may hold a partial result.
bool from_hex(std::string_view hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  out.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nib(hex[i]), lo = nib(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

}  // namespace

bool HiveData::has_key(std::string_view path) const {
  return keys_.count(lower(normalise(path))) != 0;
}

// Adds each missing parent on the way: "A\B\C" makes sure of "a", "a\b" and "a\b\c". Keys that
// already exist keep their values and spelling.
void HiveData::create_key(std::string_view path) {
  std::string norm = normalise(path);
  std::size_t pos = 0;
  while (true) {
    std::size_t sep = norm.find('\\', pos);
    // On the last round sep is npos, so the prefix is the whole path.
    std::string prefix = norm.substr(0, sep);
    auto [it, added] = keys_.try_emplace(lower(prefix));
    if (added) it->second.path = prefix;
    if (sep == std::string::npos) break;
    pos = sep + 1;
  }
}

tl::expected<RegValue, OsError> HiveData::get(std::string_view path, std::string_view name) const {
  auto key = keys_.find(lower(normalise(path)));
  // A missing key and a missing value give the same error.
  if (key == keys_.end()) return os_failure(kErrorFileNotFound);
  auto v = key->second.values.find(lower(name));
  if (v == key->second.values.end()) return os_failure(kErrorFileNotFound);
  return v->second.value;
}

tl::expected<void, OsError> HiveData::set(std::string_view path, std::string_view name,
                                          const RegValue& value) {
  auto key = keys_.find(lower(normalise(path)));
  if (key == keys_.end()) return os_failure(kErrorFileNotFound);
  auto [it, added] = key->second.values.try_emplace(lower(name));
  // Overwriting a value under another letter case keeps the name as first written.
  if (added) it->second.name = std::string(name);
  it->second.value = value;
  return {};
}

tl::expected<void, OsError> HiveData::erase_value(std::string_view path, std::string_view name) {
  auto key = keys_.find(lower(normalise(path)));
  if (key == keys_.end()) return os_failure(kErrorFileNotFound);
  if (key->second.values.erase(lower(name)) == 0) return os_failure(kErrorFileNotFound);
  return {};
}

tl::expected<void, OsError> HiveData::erase_tree(std::string_view path) {
  std::string base = lower(normalise(path));
  if (base.empty() || keys_.count(base) == 0) return os_failure(kErrorFileNotFound);
  // Keys that start with the base text lie together in the sorted map, but not all belong to the
  // tree. "run-old" sorts between "run" and "run\x", so it has to be stepped over instead of
  // ending the loop.
  for (auto it = keys_.lower_bound(base); it != keys_.end() && it->first.compare(0, base.size(), base) == 0;) {
    if (is_under(it->first, base)) it = keys_.erase(it);
    else ++it;
  }
  return {};
}

// Keys come out in map order, so equal contents with equal spelling give the same text. Value data
// may be arbitrary bytes, which JSON strings can't carry, hence the hex.
std::string HiveData::to_json() const {
  nlohmann::ordered_json keys = nlohmann::ordered_json::array();
  for (const auto& [_, key] : keys_) {
    nlohmann::ordered_json values = nlohmann::ordered_json::array();
    for (const auto& [__, v] : key.values)
      values.push_back({{"name", v.name}, {"type", v.value.type}, {"data", hex_lower(v.value.data)}});
    keys.push_back({{"path", key.path}, {"values", std::move(values)}});
  }
  return nlohmann::ordered_json{{"keys", std::move(keys)}}.dump(1);
}

// One malformed entry rejects the whole document with kErrorInvalidData; no partly filled hive is
// returned.
tl::expected<HiveData, OsError> HiveData::from_json(std::string_view text) {
  HiveData hive;
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("keys") || !doc["keys"].is_array())
    return os_failure(kErrorInvalidData);
  for (const auto& k : doc["keys"]) {
    if (!k.is_object() || !k.contains("path") || !k["path"].is_string() || !k.contains("values") ||
        !k["values"].is_array())
      return os_failure(kErrorInvalidData);
    std::string path = k["path"].get<std::string>();
    // Makes the key that the set calls below depend on. A path listed twice is merged, and a
    // repeated value name takes the later data.
    hive.create_key(path);
    for (const auto& v : k["values"]) {
      if (!v.is_object() || !v.contains("name") || !v["name"].is_string() || !v.contains("type") ||
          !v["type"].is_number_unsigned() || !v.contains("data") || !v["data"].is_string())
        return os_failure(kErrorInvalidData);
      RegValue value;
      value.type = v["type"].get<std::uint32_t>();
      if (!from_hex(v["data"].get<std::string>(), value.data)) return os_failure(kErrorInvalidData);
      (void)hive.set(path, v["name"].get<std::string>(), value);
    }
  }
  return hive;
}

}  // namespace tovan::platform
