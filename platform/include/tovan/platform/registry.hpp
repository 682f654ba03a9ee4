#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "tovan/platform/os_error.hpp"

namespace tovan::platform {

// The registry: keys in two hives holding typed values. Key paths use "\\"
// between names; key and value names compare case-insensitively (ASCII) and
// keep the spelling they were created with. Failures carry Windows codes:
// 2 for a missing key or value, 5 when the caller may not write.
enum class Hive { CurrentUser, LocalMachine };

inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;
inline constexpr std::uint32_t kRegQword = 11;

inline constexpr std::uint32_t kKeyRead = 0x20019;
inline constexpr std::uint32_t kKeyWrite = 0x20006;
inline constexpr std::uint32_t kKeyAllAccess = 0xF003F;
// The rights that change a key: set, create, delete, DAC.
inline constexpr std::uint32_t kKeyWriteBits = 0x0006 | 0x00010000 | 0x00040000;

struct RegValue {
  std::uint32_t type = kRegNone;
  std::string data;  // raw bytes, as Windows stores them (texts in UTF-16LE)
  bool operator==(const RegValue&) const = default;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // Opens an existing key for `access` (2 when missing, 5 when refused).
  virtual tl::expected<void, OsError> open_key(Hive hive, std::string_view path,
                                               std::uint32_t access) = 0;
  // Creates the key and its missing parents, or opens it when present.
  virtual tl::expected<void, OsError> create_key(Hive hive, std::string_view path) = 0;
  virtual tl::expected<RegValue, OsError> get_value(Hive hive, std::string_view path,
                                                    std::string_view name) = 0;
  // The key must exist.
  virtual tl::expected<void, OsError> set_value(Hive hive, std::string_view path,
                                                std::string_view name, const RegValue& value) = 0;
  virtual tl::expected<void, OsError> delete_value(Hive hive, std::string_view path,
                                                   std::string_view name) = 0;
  // Deletes the key with all its subkeys and values (2 when missing).
  virtual tl::expected<void, OsError> delete_tree(Hive hive, std::string_view path) = 0;
};

// One hive's keys; the shared rules of both registries below.
class HiveData {
 public:
  struct Value {
    std::string name;
    RegValue value;
  };
  struct Key {
    std::string path;
    std::map<std::string, Value> values;  // by lower-case name
  };

  bool has_key(std::string_view path) const;
  void create_key(std::string_view path);
  tl::expected<RegValue, OsError> get(std::string_view path, std::string_view name) const;
  tl::expected<void, OsError> set(std::string_view path, std::string_view name, const RegValue& v);
  tl::expected<void, OsError> erase_value(std::string_view path, std::string_view name);
  tl::expected<void, OsError> erase_tree(std::string_view path);

  std::string to_json() const;
  // Fails with 13 on a damaged file.
  static tl::expected<HiveData, OsError> from_json(std::string_view text);

 private:
  std::map<std::string, Key> keys_;  // by lower-case normalised path
};

// The Linux stand-in: one JSON file per hive under the system root,
// "registry/machine/HKLM.json" (root only may write) and
// "registry/users/<uid>.json" (the user's own, mode 0600). Every change
// takes the hive's file lock and replaces the file atomically.
class FileRegistry final : public Registry {
 public:
  explicit FileRegistry(std::filesystem::path root);

  tl::expected<void, OsError> open_key(Hive hive, std::string_view path, std::uint32_t access) override;
  tl::expected<void, OsError> create_key(Hive hive, std::string_view path) override;
  tl::expected<RegValue, OsError> get_value(Hive hive, std::string_view path,
                                            std::string_view name) override;
  tl::expected<void, OsError> set_value(Hive hive, std::string_view path, std::string_view name,
                                        const RegValue& value) override;
  tl::expected<void, OsError> delete_value(Hive hive, std::string_view path,
                                           std::string_view name) override;
  tl::expected<void, OsError> delete_tree(Hive hive, std::string_view path) override;

  std::filesystem::path hive_file(Hive hive) const;

 private:
  template <class F>
  auto modify(Hive hive, F&& change) -> tl::expected<void, OsError>;
  tl::expected<HiveData, OsError> load(Hive hive) const;
  tl::expected<HiveData, OsError> read_hive(Hive hive) const;

  std::filesystem::path root_;
};

// The Windows registry itself. With a `base`, every path is taken below that
// key in either hive (tests keep to a subtree of their own); without one,
// paths start at the hive's root.
class WinRegistry final : public Registry {
 public:
  explicit WinRegistry(std::string base = {});

  tl::expected<void, OsError> open_key(Hive hive, std::string_view path, std::uint32_t access) override;
  tl::expected<void, OsError> create_key(Hive hive, std::string_view path) override;
  tl::expected<RegValue, OsError> get_value(Hive hive, std::string_view path,
                                            std::string_view name) override;
  tl::expected<void, OsError> set_value(Hive hive, std::string_view path, std::string_view name,
                                        const RegValue& value) override;
  tl::expected<void, OsError> delete_value(Hive hive, std::string_view path,
                                           std::string_view name) override;
  tl::expected<void, OsError> delete_tree(Hive hive, std::string_view path) override;

 private:
  std::string full_path(std::string_view path) const;
  std::string base_;
};

}  // namespace tovan::platform
