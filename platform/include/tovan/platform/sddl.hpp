#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "tovan/platform/file_handle.hpp"
#include "tovan/platform/os_error.hpp"

namespace tovan::platform {

// Security descriptors in their SDDL text form, the subset this program
// uses: owner "O:", group "G:", a DACL "D:" with the flags P/AI/AR and
// entries of type A (allow) and D (deny), and a SACL "S:" kept as text.
// Rights are two-letter codes or a 0x number; SIDs are the usual two-letter
// aliases or "S-1-..." texts.

// Rights as Windows numbers them.
inline constexpr std::uint32_t kRightGenericAll = 0x10000000;
inline constexpr std::uint32_t kRightGenericExecute = 0x20000000;
inline constexpr std::uint32_t kRightGenericWrite = 0x40000000;
inline constexpr std::uint32_t kRightGenericRead = 0x80000000;
inline constexpr std::uint32_t kRightDelete = 0x00010000;
inline constexpr std::uint32_t kRightReadControl = 0x00020000;
inline constexpr std::uint32_t kRightWriteDac = 0x00040000;
inline constexpr std::uint32_t kRightWriteOwner = 0x00080000;
inline constexpr std::uint32_t kRightFileAll = 0x001F01FF;
inline constexpr std::uint32_t kRightFileRead = 0x00120089;
inline constexpr std::uint32_t kRightFileWrite = 0x00120116;
inline constexpr std::uint32_t kRightFileExecute = 0x001200A0;

// What the generic rights mean for one kind of object.
struct GenericMapping {
  std::uint32_t read, write, execute, all;
};
inline constexpr GenericMapping kFileMapping{kRightFileRead, kRightFileWrite, kRightFileExecute,
                                             kRightFileAll};

struct Ace {
  bool allow = true;
  std::string flags;    // e.g. "OICI"
  std::uint32_t rights = 0;
  std::string sid;      // always the "S-1-..." form
  bool operator==(const Ace&) const = default;
};

struct SecurityDescriptor {
  std::optional<std::string> owner;
  std::optional<std::string> group;
  bool has_dacl = false;
  bool dacl_protected = false;
  std::vector<Ace> dacl;
};

// On Windows the system reads the text and fails with its own code; on
// Linux it fails with 1337 (bad SID) or 1338 (any other syntax fault), as
// ConvertStringSecurityDescriptorToSecurityDescriptorW would.
tl::expected<SecurityDescriptor, OsError> parse_sddl(std::string_view text);

// The SDDL text of a descriptor, SIDs in their "S-1-..." form and rights as
// 0x numbers: what parse_sddl reads back as the same descriptor.
std::string sddl_text(const SecurityDescriptor& sd);

// The "D:..." part of an SDDL text (up to the next "S:", "O:" or "G:" part),
// or an empty text when there is none.
std::string dacl_part(std::string_view text);

// The SIDs a process of `uid` acts as: its own, Everyone, Authenticated and
// Interactive users, and for uid 0 also LocalSystem and Administrators.
std::vector<std::string> sids_of_uid(std::uint32_t uid);

// Whether `sids` are granted every right in `desired`: entries are read in
// order, a matching deny of any wanted right refuses; no DACL grants all.
bool access_granted(const SecurityDescriptor& sd, const std::vector<std::string>& sids,
                    std::uint32_t desired, const GenericMapping& mapping);

// The uids other than 0 that an allow entry names (read/write/all rights).
std::vector<std::uint32_t> granted_uids(const SecurityDescriptor& sd);

// Applies the descriptor to an open file or folder. On Windows: its DACL,
// protected or not, and its owner when it names one. On Linux as Unix owner
// and mode: the owner is the descriptor's owner, else the one user other than root
// that the DACL grants, else root; the owner's permission bits come from
// that user's entries (root's from LocalSystem/Administrators), the others'
// from Everyone/Users entries, and the group gets nothing.
tl::expected<void, OsError> apply_security(const FileHandle& file, const SecurityDescriptor& sd, bool directory);
// The same by path, for objects that cannot be opened (a socket); the path
// must lie in a folder only root can change.
tl::expected<void, OsError> apply_security_to_path(const std::filesystem::path& path,
                                                   const SecurityDescriptor& sd, bool directory);

// The Unix owner and mode apply_security would set.
struct UnixPermissions {
  std::uint32_t uid = 0;
  std::uint32_t mode = 0;
};
UnixPermissions unix_permissions(const SecurityDescriptor& sd, bool directory);

}  // namespace tovan::platform
