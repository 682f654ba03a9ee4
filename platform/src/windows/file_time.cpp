/*
 * Reads and sets a path's modification time, converting between Windows ticks since 1601 and
 * seconds plus nanoseconds since 1970. Both directions open the path for attributes only, shift by
 * the same epoch constant and let Handle close the file on every return.
 */
#include "tovan/platform/file_time.hpp"

#include <windows.h>

namespace tovan::platform {
namespace {

// FILETIME counts 100 ns ticks since 1601-01-01 UTC.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kUnixEpochTicks = 116'444'736'000'000'000;

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// Must directly follow the failed call. In a return statement it runs before Handle's destructor,
// whose CloseHandle could change the last error.
tl::unexpected<OsError> last_failure() { return os_failure(static_cast<std::uint32_t>(::GetLastError())); }

HANDLE open_attributes(const std::filesystem::path& path, DWORD access, DWORD flags) {
  // Folders open only with backup semantics; sharing everything keeps a
  // reader from getting in anyone's way.
  return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

}  // namespace

// Follows a link to its target, whereas set_modified_time works on the link itself.
tl::expected<FileTime, OsError> modified_time(const std::filesystem::path& path) {
  Handle h(open_attributes(path, FILE_READ_ATTRIBUTES, 0));
  if (h.get() == INVALID_HANDLE_VALUE) return last_failure();
  FILETIME ft{};
  if (!::GetFileTime(h.get(), nullptr, nullptr, &ft)) return last_failure();
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) -
      kUnixEpochTicks;
  // Floor division: a time before 1970 keeps a non-negative fraction.
  std::int64_t seconds = ticks / kTicksPerSecond;
  std::int64_t rest = ticks % kTicksPerSecond;
  // For one tick before 1970, division gives 0 seconds and rest -1; this makes it -1 seconds and
  // 9,999,999 ticks, which is 999,999,900 ns.
  if (rest < 0) {
    rest += kTicksPerSecond;
    --seconds;
  }
  return FileTime{seconds, static_cast<std::int32_t>(rest * 100)};
}

tl::expected<void, OsError> set_modified_time(const std::filesystem::path& path, const FileTime& t) {
  // The system keeps 100 ns steps; finer nanoseconds are dropped.
  constexpr std::int64_t kMaxSeconds = (INT64_MAX - kUnixEpochTicks) / kTicksPerSecond;
  // The upper bound stays one second below the maximum so that adding the fraction cannot
  // overflow. The lower bound is 1601, or -11,644,473,600 seconds.
  if (t.nanoseconds < 0 || t.nanoseconds >= 1'000'000'000 || t.seconds > kMaxSeconds - 1 ||
      t.seconds < -kUnixEpochTicks / kTicksPerSecond)
    return os_failure(kErrorInvalidParameter);
  const std::int64_t ticks = kUnixEpochTicks + t.seconds * kTicksPerSecond + t.nanoseconds / 100;
  if (ticks < 0) return os_failure(kErrorInvalidParameter);
  Handle h(open_attributes(path, FILE_WRITE_ATTRIBUTES, FILE_FLAG_OPEN_REPARSE_POINT));
  if (h.get() == INVALID_HANDLE_VALUE) return last_failure();
  // FILETIME holds the low half first.
  FILETIME ft{static_cast<DWORD>(static_cast<std::uint64_t>(ticks)),
              static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32)};
  if (!::SetFileTime(h.get(), nullptr, nullptr, &ft)) return last_failure();
  return {};
}

}  // namespace tovan::platform
