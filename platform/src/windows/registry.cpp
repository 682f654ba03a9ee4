/*
 * Reads, writes and deletes registry keys and values under an optional base path that is put
 * before each path. Apart from delete_tree(), which works from the hive's root, each operation
 * opens a key for itself with the access it needs and closes it on return, so no handle is kept
 * between calls. Value data passes through as raw bytes with its type, without conversion, while
 * paths and names are widened for the Windows calls.
 */
#include "tovan/platform/registry.hpp"

#include <windows.h>

#include <climits>

#include "wide.hpp"

namespace tovan::platform {
namespace {

HKEY root_of(Hive hive) { return hive == Hive::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

// The Reg* functions return their error code instead of setting the last error.
tl::unexpected<OsError> reg_failure(LSTATUS status) { return os_failure(static_cast<std::uint32_t>(status)); }

class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // Closes the key on each way out of a method. out() is meant to be filled once per object, as a
  // second open would overwrite the first handle unclosed.
  ~Key() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace

WinRegistry::WinRegistry(std::string base) : base_(std::move(base)) {}

// Base "A" and path "B\C" give "A\B\C". If either is empty the other stands alone, with no stray
// backslash.
std::string WinRegistry::full_path(std::string_view path) const {
  if (base_.empty()) return std::string(path);
  if (path.empty()) return base_;
  return base_ + "\\" + std::string(path);
}

// Only tests that the key exists and grants `access`; the handle is closed again on return.
tl::expected<void, OsError> WinRegistry::open_key(Hive hive, std::string_view path, std::uint32_t access) {
  Key key;
  const LSTATUS s = ::RegOpenKeyExW(root_of(hive), win::widen(full_path(path)).c_str(), 0, access, key.out());
  if (s != ERROR_SUCCESS) return reg_failure(s);
  return {};
}

// Succeeds as well when the key already exists, and creates missing parent keys on the way.
tl::expected<void, OsError> WinRegistry::create_key(Hive hive, std::string_view path) {
  Key key;
  const LSTATUS s = ::RegCreateKeyExW(root_of(hive), win::widen(full_path(path)).c_str(), 0, nullptr,
                                      REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE, nullptr, key.out(), nullptr);
  if (s != ERROR_SUCCESS) return reg_failure(s);
  return {};
}

tl::expected<RegValue, OsError> WinRegistry::get_value(Hive hive, std::string_view path, std::string_view name) {
  Key key;
  LSTATUS s = ::RegOpenKeyExW(root_of(hive), win::widen(full_path(path)).c_str(), 0, KEY_QUERY_VALUE, key.out());
  if (s != ERROR_SUCCESS) return reg_failure(s);
  const std::wstring value_name = win::widen(name);
  // The value may grow between asking its size and reading it: ask again.
  for (;;) {
    // The first query, without a buffer, gives only the size. A string "ab" stored with its
    // terminator takes 6 bytes and is returned as those 6 bytes.
    DWORD type = REG_NONE;
    DWORD size = 0;
    s = ::RegQueryValueExW(key.get(), value_name.c_str(), nullptr, &type, nullptr, &size);
    if (s != ERROR_SUCCESS) return reg_failure(s);
    RegValue value{type, std::string(size, '\0')};
    s = ::RegQueryValueExW(key.get(), value_name.c_str(), nullptr, &type,
                           reinterpret_cast<BYTE*>(value.data.data()), &size);
    if (s == ERROR_MORE_DATA) continue;
    if (s != ERROR_SUCCESS) return reg_failure(s);
    // Type and size are taken from the second query, since the value may have been replaced or
    // have shrunk in between.
    value.type = type;
    value.data.resize(size);
    return value;
  }
}

tl::expected<void, OsError> WinRegistry::set_value(Hive hive, std::string_view path, std::string_view name,
                                                   const RegValue& value) {
  // The size is passed as a 32-bit DWORD, and the cast below would silently cut a larger one.
  if (value.data.size() > UINT_MAX) return os_failure(kErrorInvalidParameter);
  Key key;
  // Opens and does not create: a missing key is an error, so call create_key() first.
  LSTATUS s = ::RegOpenKeyExW(root_of(hive), win::widen(full_path(path)).c_str(), 0, KEY_SET_VALUE, key.out());
  if (s != ERROR_SUCCESS) return reg_failure(s);
  s = ::RegSetValueExW(key.get(), win::widen(name).c_str(), 0, value.type,
                       reinterpret_cast<const BYTE*>(value.data.data()), static_cast<DWORD>(value.data.size()));
  if (s != ERROR_SUCCESS) return reg_failure(s);
  return {};
}

tl::expected<void, OsError> WinRegistry::delete_value(Hive hive, std::string_view path, std::string_view name) {
  Key key;
  LSTATUS s = ::RegOpenKeyExW(root_of(hive), win::widen(full_path(path)).c_str(), 0, KEY_SET_VALUE, key.out());
  if (s != ERROR_SUCCESS) return reg_failure(s);
  // A value that does not exist is reported as a failure too.
  s = ::RegDeleteValueW(key.get(), win::widen(name).c_str());
  if (s != ERROR_SUCCESS) return reg_failure(s);
  return {};
}

// With a base set, an empty path deletes the base key itself.
tl::expected<void, OsError> WinRegistry::delete_tree(Hive hive, std::string_view path) {
  // The hive's root itself is never deleted.
  if (full_path(path).find_first_not_of('\\') == std::string::npos) return os_failure(kErrorFileNotFound);
  // RegDeleteTreeW empties the key; the key itself goes with RegDeleteKeyExW.
  const std::wstring wide = win::widen(full_path(path));
  LSTATUS s = ::RegDeleteTreeW(root_of(hive), wide.c_str());
  if (s != ERROR_SUCCESS) return reg_failure(s);
  s = ::RegDeleteKeyExW(root_of(hive), wide.c_str(), KEY_WOW64_64KEY, 0);
  // Not found here means that the key is already gone, which is the result wanted. A key missing
  // from the start fails at RegDeleteTreeW above.
  if (s != ERROR_SUCCESS && s != ERROR_FILE_NOT_FOUND) return reg_failure(s);
  return {};
}

}  // namespace tovan::platform
