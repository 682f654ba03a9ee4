#include "tovan/platform/registry.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tovan/core/hex.hpp"
#include "tovan/platform/atomic_file.hpp"
#include "tovan/platform/file_lock.hpp"
#include "tovan/platform/file_read.hpp"

namespace tovan::platform {
namespace {

constexpr std::string_view kUserProfileKeys[] = {
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
};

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

bool is_under(const std::string& key, const std::string& base) {
  return key == base || (key.size() > base.size() && key.compare(0, base.size(), base) == 0 &&
                         key[base.size()] == '\\');
}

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

tl::unexpected<OsError> fail(std::uint32_t code) { return tl::unexpected(OsError{code}); }

// A hive's lock, beside its file, is its writer's alone: anyone who could
// open it could hold it and stall every change. Readers go on without one
// when they may not open it or it is missing; a hive is replaced whole, so
// they still read one version of it.
tl::expected<FileLock, std::error_code> lock_hive(std::filesystem::path file, LockKind kind) {
  return FileLock::acquire(file.replace_extension("lock"), kind, 0600);
}

}  // namespace

bool HiveData::has_key(std::string_view path) const {
  return keys_.count(lower(normalise(path))) != 0;
}

void HiveData::create_key(std::string_view path) {
  std::string norm = normalise(path);
  std::size_t pos = 0;
  while (true) {
    std::size_t sep = norm.find('\\', pos);
    std::string prefix = norm.substr(0, sep);
    auto [it, added] = keys_.try_emplace(lower(prefix));
    if (added) it->second.path = prefix;
    if (sep == std::string::npos) break;
    pos = sep + 1;
  }
}

tl::expected<RegValue, OsError> HiveData::get(std::string_view path, std::string_view name) const {
  auto key = keys_.find(lower(normalise(path)));
  if (key == keys_.end()) return fail(kErrorFileNotFound);
  auto v = key->second.values.find(lower(name));
  if (v == key->second.values.end()) return fail(kErrorFileNotFound);
  return v->second.value;
}

tl::expected<void, OsError> HiveData::set(std::string_view path, std::string_view name,
                                          const RegValue& value) {
  auto key = keys_.find(lower(normalise(path)));
  if (key == keys_.end()) return fail(kErrorFileNotFound);
  auto [it, added] = key->second.values.try_emplace(lower(name));
  if (added) it->second.name = std::string(name);
  it->second.value = value;
  return {};
}

tl::expected<void, OsError> HiveData::erase_value(std::string_view path, std::string_view name) {
  auto key = keys_.find(lower(normalise(path)));
  if (key == keys_.end()) return fail(kErrorFileNotFound);
  if (key->second.values.erase(lower(name)) == 0) return fail(kErrorFileNotFound);
  return {};
}

tl::expected<void, OsError> HiveData::erase_tree(std::string_view path) {
  std::string base = lower(normalise(path));
  if (base.empty() || keys_.count(base) == 0) return fail(kErrorFileNotFound);
  for (auto it = keys_.lower_bound(base); it != keys_.end() && it->first.compare(0, base.size(), base) == 0;) {
    if (is_under(it->first, base)) it = keys_.erase(it);
    else ++it;
  }
  return {};
}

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

tl::expected<HiveData, OsError> HiveData::from_json(std::string_view text) {
  HiveData hive;
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("keys") || !doc["keys"].is_array())
    return fail(kErrorInvalidData);
  for (const auto& k : doc["keys"]) {
    if (!k.is_object() || !k.contains("path") || !k["path"].is_string() || !k.contains("values") ||
        !k["values"].is_array())
      return fail(kErrorInvalidData);
    std::string path = k["path"].get<std::string>();
    hive.create_key(path);
    for (const auto& v : k["values"]) {
      if (!v.is_object() || !v.contains("name") || !v["name"].is_string() || !v.contains("type") ||
          !v["type"].is_number_unsigned() || !v.contains("data") || !v["data"].is_string())
        return fail(kErrorInvalidData);
      RegValue value;
      value.type = v["type"].get<std::uint32_t>();
      if (!from_hex(v["data"].get<std::string>(), value.data)) return fail(kErrorInvalidData);
      (void)hive.set(path, v["name"].get<std::string>(), value);
    }
  }
  return hive;
}

FileRegistry::FileRegistry(std::filesystem::path root) : root_(std::move(root)) {}

std::filesystem::path FileRegistry::hive_file(Hive hive) const {
  if (hive == Hive::LocalMachine) return root_ / "registry" / "machine" / "HKLM.json";
  return root_ / "registry" / "users" / (std::to_string(::geteuid()) + ".json");
}

tl::expected<HiveData, OsError> FileRegistry::load(Hive hive) const {
  auto data = read_hive(hive);
  // Every Windows user profile has these keys, and callers open them
  // without creating them; the stand-in user has them from the start.
  if (data && hive == Hive::CurrentUser)
    for (auto key : kUserProfileKeys) data->create_key(key);
  return data;
}

tl::expected<HiveData, OsError> FileRegistry::read_hive(Hive hive) const {
  auto file = hive_file(hive);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return HiveData{};
    return tl::unexpected(last_os_error());
  }
  FileHandle handle(fd);
  struct stat st {};
  // A machine hive not written by root is no machine hive.
  if (::fstat(fd, &st) != 0 || (hive == Hive::LocalMachine && st.st_uid != 0) ||
      (hive == Hive::CurrentUser && st.st_uid != ::geteuid())) {
    return fail(kErrorAccessDenied);
  }
  auto text = read_whole_file(handle);
  if (!text) return tl::unexpected(text.error());
  return HiveData::from_json(*text);
}

template <class F>
auto FileRegistry::modify(Hive hive, F&& change) -> tl::expected<void, OsError> {
  if (hive == Hive::LocalMachine && ::geteuid() != 0) return fail(kErrorAccessDenied);
  auto file = hive_file(hive);
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (hive == Hive::CurrentUser) {
    // Every user keeps a file here; the sticky bit stops them touching each other's.
    ::chmod(file.parent_path().c_str(), 01777);
  }
  auto lock = lock_hive(file, LockKind::Exclusive);
  if (!lock) return tl::unexpected(os_error_from_errno(lock.error().value()));
  auto data = load(hive);
  if (!data) return tl::unexpected(data.error());
  auto changed = change(*data);
  if (!changed) return changed;
  // Everyone may read the machine hive; a user's hive is the user's alone.
  auto written = atomic_write(file, data->to_json(), hive == Hive::LocalMachine ? 0644 : 0600);
  if (!written) return tl::unexpected(os_error_from_errno(written.error().value()));
  return {};
}

tl::expected<void, OsError> FileRegistry::open_key(Hive hive, std::string_view path,
                                                   std::uint32_t access) {
  if (hive == Hive::LocalMachine && (access & kKeyWriteBits) != 0 && ::geteuid() != 0)
    return fail(kErrorAccessDenied);
  const auto lock = lock_hive(hive_file(hive), LockKind::Shared);
  auto data = load(hive);
  if (!data) return tl::unexpected(data.error());
  if (!data->has_key(path)) return fail(kErrorFileNotFound);
  return {};
}

tl::expected<void, OsError> FileRegistry::create_key(Hive hive, std::string_view path) {
  return modify(hive, [&](HiveData& d) -> tl::expected<void, OsError> {
    d.create_key(path);
    return {};
  });
}

tl::expected<RegValue, OsError> FileRegistry::get_value(Hive hive, std::string_view path,
                                                        std::string_view name) {
  const auto lock = lock_hive(hive_file(hive), LockKind::Shared);
  auto data = load(hive);
  if (!data) return tl::unexpected(data.error());
  return data->get(path, name);
}

tl::expected<void, OsError> FileRegistry::set_value(Hive hive, std::string_view path,
                                                    std::string_view name, const RegValue& value) {
  return modify(hive, [&](HiveData& d) { return d.set(path, name, value); });
}

tl::expected<void, OsError> FileRegistry::delete_value(Hive hive, std::string_view path,
                                                       std::string_view name) {
  return modify(hive, [&](HiveData& d) { return d.erase_value(path, name); });
}

tl::expected<void, OsError> FileRegistry::delete_tree(Hive hive, std::string_view path) {
  return modify(hive, [&](HiveData& d) { return d.erase_tree(path); });
}

}  // namespace tovan::platform
