/*
 * Opens files and folders as C runtime descriptors wrapped in FileHandle, then reads, measures,
 * identifies and hashes them through the Windows handle beneath. Each opener gets a raw HANDLE
 * from CreateFileW and passes it to win::own, after which the descriptor owns it; the other
 * functions borrow it back with win::handle_of. read_from_start and sha256_hex both loop over
 * win::read_at with an offset of their own, so neither depends on where the file position stands.
 * Failures come back as OsError values.
 */
#include "tovan/platform/file_handle.hpp"

#include <windows.h>
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>

#include <vector>

#include "tovan/core/hex.hpp"
#include "tovan/core/sha256.hpp"
#include "security.hpp"
#include "wide.hpp"
#include "win_file.hpp"

namespace tovan::platform {

// The old descriptor is closed before the new one is taken. Without the self check, reset() would
// close the very descriptor that is being assigned.
FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    reset();
    native_ = o.release();
  }
  return *this;
}

// _close also closes the Windows handle under the descriptor, so CloseHandle must not be called on
// it as well. Setting -1 makes a second reset() harmless.
void FileHandle::reset() {
  if (native_ >= 0) ::_close(native_);
  native_ = -1;
}

namespace win {

// Takes over h whatever the outcome: on success the descriptor owns it, on failure it is closed
// here, so a caller must never close it after this call.
tl::expected<FileHandle, OsError> own(HANDLE h) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return os_failure(kErrorTooManyOpenFiles);
  }
  return FileHandle(fd);
}

HANDLE handle_of(const FileHandle& file) { return reinterpret_cast<HANDLE>(::_get_osfhandle(file.native())); }

// Reads at a given offset and may return fewer bytes than asked; callers loop. The offset goes in
// as two halves: 0x100000005 becomes OffsetHigh 1 and Offset 5.
tl::expected<std::size_t, OsError> read_at(const FileHandle& file, char* out, std::size_t size, std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  // ReadFile counts in 32 bits, so one call asks for at most 1 GiB.
  const auto want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!::ReadFile(handle_of(file), out, want, &n, &at)) {
    // A read that starts at or past the end fails with this code; it is turned into 0 so that
    // callers see an ordinary end of file.
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    return tl::unexpected(last_os_error());
  }
  return n;
}

}  // namespace win

tl::expected<FileHandle, OsError> open_for_reading(const std::filesystem::path& path) {
  // Others may go on writing, renaming or deleting it, as on Linux.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return tl::unexpected(last_os_error());
  return win::own(h);
}

namespace {

// Accounts whose owning or writing a file of the user's is no one else's:
// the user, the system, the administrators, and the owner's own entry.
bool trusted_account(PSID sid, const std::string& user) {
  // An account whose SID cannot be turned into text matches nobody and is refused.
  auto text = win::sid_text(sid);
  return text && (*text == user || *text == "S-1-5-18" || *text == "S-1-5-32-544" || *text == "S-1-3-4");
}

}  // namespace

// Opens a regular disk file only if its owner and everyone its access list lets write are trusted
// accounts. All checks go through the open handle, not the path, so renaming or replacing the file
// meanwhile cannot make them look at another one.
tl::expected<FileHandle, OsError> open_own_file(const std::filesystem::path& path) {
  // A link in the file's place is opened as itself, then refused.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return tl::unexpected(last_os_error());
  // From here h is only borrowed from file, so the early returns below do not close it.
  auto file = win::own(h);
  if (!file) return file;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      ::GetFileType(h) != FILE_TYPE_DISK)
    return os_failure(kErrorAccessDenied);

  const auto user = win::process_user_sid(::GetCurrentProcess());
  if (!user) return tl::unexpected(user.error());
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD e = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                    nullptr, &dacl, nullptr, &sd);
  if (e != ERROR_SUCCESS) return tl::unexpected(OsError{static_cast<std::uint32_t>(e)});
  // owner and dacl point into this descriptor, so it has to live until the loop over the entries
  // is done.
  win::LocalPtr<PSECURITY_DESCRIPTOR> owned(sd);
  // No DACL at all lets everyone write.
  if (owner == nullptr || !trusted_account(owner, *user) || dacl == nullptr) return os_failure(kErrorAccessDenied);
  // WRITE_DAC and WRITE_OWNER count as writing because their holder could grant itself the rest.
  constexpr DWORD kWriting = FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(dacl, i, &raw)) return tl::unexpected(last_os_error());
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    // An inherit-only entry is meant for children and gives no access to this object itself.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    auto* entry = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    if ((entry->Mask & kWriting) != 0 && !trusted_account(&entry->SidStart, *user))
      return os_failure(kErrorAccessDenied);
  }
  return file;
}

// Only attributes are asked for, so the handle serves to identify the folder, not to list it.
// Backup semantics are what lets CreateFileW open a folder at all.
tl::expected<FileHandle, OsError> open_real_folder(const std::filesystem::path& path) {
  // A junction or link in the folder's place is opened as itself, then refused.
  HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return tl::unexpected(last_os_error());
  // The checks run before win::own, so a refusal has to close h by hand.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    ::CloseHandle(h);
    return os_failure(kErrorAccessDenied);
  }
  return win::own(h);
}

tl::expected<std::uint64_t, OsError> file_length(const FileHandle& file) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(win::handle_of(file), &size)) return tl::unexpected(last_os_error());
  return static_cast<std::uint64_t>(size.QuadPart);
}

// Two queries are needed: the first gives volume, file index and size, the second the change time,
// which the first lacks.
tl::expected<FileIdentity, OsError> file_identity(const FileHandle& file) {
  const HANDLE h = win::handle_of(file);
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO times{};
  if (!::GetFileInformationByHandle(h, &info) ||
      !::GetFileInformationByHandleEx(h, FileBasicInfo, &times, sizeof times))
    return tl::unexpected(last_os_error());
  auto join = [](DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; };
  // File times count 100 ns from 1601.
  auto at = [](const LARGE_INTEGER& t) {
    // Ticks from 1601 to 1970. A file time of 116444736010000000 leaves 10,000,000 ticks, one
    // second after the Unix epoch.
    constexpr std::int64_t kFrom1601 = 116'444'736'000'000'000;
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(Ticks(t.QuadPart - kFrom1601)));
  };
  return FileIdentity{info.dwVolumeSerialNumber, join(info.nFileIndexHigh, info.nFileIndexLow),
                      join(info.nFileSizeHigh, info.nFileSizeLow), at(times.LastWriteTime), at(times.ChangeTime)};
}

// Returns exactly length bytes or an error. Later bytes are ignored, and a length of 0 gives an
// empty string without reading.
tl::expected<std::string, OsError> read_from_start(const FileHandle& file, std::uint64_t length) {
  if (length > static_cast<std::uint64_t>(PTRDIFF_MAX)) return os_failure(kErrorNotEnoughMemory);
  std::string out(static_cast<std::size_t>(length), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = win::read_at(file, out.data() + done, out.size() - done, done);
    if (!n) return tl::unexpected(n.error());
    // The file ended before length bytes were read, so the partial text is dropped rather than
    // returned with zero bytes at its tail.
    if (*n == 0) return os_failure(kErrorReadFault);
    done += *n;
  }
  return out;
}

// Hashes up to wherever the end is when it gets there, in 64 KiB pieces, so memory use does not
// grow with the file.
tl::expected<std::string, OsError> sha256_hex(const FileHandle& file) {
  Sha256 hash;
  std::vector<char> buf(65536);
  std::uint64_t offset = 0;
  while (true) {
    auto n = win::read_at(file, buf.data(), buf.size(), offset);
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) break;
    hash.update(std::string_view(buf.data(), *n));
    offset += *n;
  }
  auto digest = hash.finish();
  if (!digest) return os_failure(kErrorNotEnoughMemory);
  return hex_lower(*digest);
}

}  // namespace tovan::platform
