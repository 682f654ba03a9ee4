#include "tovan/platform/registry.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tovan/platform/atomic_file.hpp"
#include "tovan/platform/file_lock.hpp"
#include "tovan/platform/file_read.hpp"

namespace tovan::platform {
namespace {

constexpr std::string_view kUserProfileKeys[] = {
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
};

// A hive's lock, beside its file, is its writer's alone: anyone who could
// open it could hold it and stall every change. Readers go on without one
// when they may not open it or it is missing; a hive is replaced whole, so
// they still read one version of it.
tl::expected<FileLock, std::error_code> lock_hive(std::filesystem::path file, LockKind kind) {
  return FileLock::acquire(file.replace_extension("lock"), kind, 0600);
}

}  // namespace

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
    return os_failure(kErrorAccessDenied);
  }
  auto text = read_whole_file(handle);
  if (!text) return tl::unexpected(text.error());
  return HiveData::from_json(*text);
}

template <class F>
auto FileRegistry::modify(Hive hive, F&& change) -> tl::expected<void, OsError> {
  if (hive == Hive::LocalMachine && ::geteuid() != 0) return os_failure(kErrorAccessDenied);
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
  // Windows writes a user's hive to disk lazily, and so does this one: its
  // values (the proxy settings, set and put back at every connection) are
  // replaced whole, so a power loss leaves the old version, never a part;
  // the machine's hive, written at installation, waits for the disk.
  const Lasting lasting = hive == Hive::LocalMachine ? Lasting::power_loss : Lasting::this_boot;
  auto written = atomic_write(file, data->to_json(), hive == Hive::LocalMachine ? 0644 : 0600, lasting);
  if (!written) return tl::unexpected(os_error_from_errno(written.error().value()));
  return {};
}

tl::expected<void, OsError> FileRegistry::open_key(Hive hive, std::string_view path,
                                                   std::uint32_t access) {
  if (hive == Hive::LocalMachine && (access & kKeyWriteBits) != 0 && ::geteuid() != 0)
    return os_failure(kErrorAccessDenied);
  const auto lock = lock_hive(hive_file(hive), LockKind::Shared);
  auto data = load(hive);
  if (!data) return tl::unexpected(data.error());
  if (!data->has_key(path)) return os_failure(kErrorFileNotFound);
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
