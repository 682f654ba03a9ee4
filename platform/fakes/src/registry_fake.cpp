/*
 * Puts one mutex and the refusal of machine writes in front of two in-memory hives, and leaves
 * storage and lookup to their own methods. Each call locks first, and a refused write returns
 * before any data is touched. LocalMachine selects machine_; any other hive value selects user_.
 */
#include "tovan/platform/registry_fake.hpp"

namespace tovan::platform {
namespace {

tl::unexpected<OsError> fail(std::uint32_t code) { return tl::unexpected(OsError{code}); }

}  // namespace

tl::expected<void, OsError> MemoryRegistry::open_key(Hive hive, std::string_view path,
                                                     std::uint32_t access) {
  std::lock_guard lock(mu_);
  // Checked before the lookup, so opening a missing machine key for writing gives access denied,
  // not file not found. An open without write bits passes even while machine writes are denied.
  if (refused(hive) && (access & kKeyWriteBits) != 0) return fail(kErrorAccessDenied);
  if (!(hive == Hive::LocalMachine ? machine_ : user_).has_key(path)) return fail(kErrorFileNotFound);
  return {};
}

tl::expected<void, OsError> MemoryRegistry::create_key(Hive hive, std::string_view path) {
  std::lock_guard lock(mu_);
  if (refused(hive)) return fail(kErrorAccessDenied);
  (hive == Hive::LocalMachine ? machine_ : user_).create_key(path);
  return {};
}

tl::expected<RegValue, OsError> MemoryRegistry::get_value(Hive hive, std::string_view path,
                                                          std::string_view name) {
  std::lock_guard lock(mu_);
  // Reads skip the refusal, so machine values stay readable while deny_machine_writes is set.
  return (hive == Hive::LocalMachine ? machine_ : user_).get(path, name);
}

tl::expected<void, OsError> MemoryRegistry::set_value(Hive hive, std::string_view path,
                                                      std::string_view name, const RegValue& value) {
  std::lock_guard lock(mu_);
  if (refused(hive)) return fail(kErrorAccessDenied);
  return (hive == Hive::LocalMachine ? machine_ : user_).set(path, name, value);
}

tl::expected<void, OsError> MemoryRegistry::delete_value(Hive hive, std::string_view path,
                                                         std::string_view name) {
  std::lock_guard lock(mu_);
  if (refused(hive)) return fail(kErrorAccessDenied);
  return (hive == Hive::LocalMachine ? machine_ : user_).erase_value(path, name);
}

tl::expected<void, OsError> MemoryRegistry::delete_tree(Hive hive, std::string_view path) {
  std::lock_guard lock(mu_);
  // The refusal covers the whole tree at once, so a denied call removes nothing.
  if (refused(hive)) return fail(kErrorAccessDenied);
  return (hive == Hive::LocalMachine ? machine_ : user_).erase_tree(path);
}

}  // namespace tovan::platform
