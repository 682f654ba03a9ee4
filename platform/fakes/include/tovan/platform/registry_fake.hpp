#pragma once
#include <mutex>

#include "tovan/platform/registry.hpp"

namespace tovan::platform {

// In-memory registry for unit tests.
class MemoryRegistry final : public Registry {
 public:
  // When set, writes to the machine hive fail with 5, as for a caller
  // without administrator rights.
  bool deny_machine_writes = false;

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
  bool refused(Hive hive) const { return hive == Hive::LocalMachine && deny_machine_writes; }
  std::mutex mu_;
  HiveData user_, machine_;
};

}  // namespace tovan::platform
