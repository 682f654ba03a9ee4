/*
 * Works with security descriptors in SDDL form: finds and writes their parts, decides whether a
 * set of SIDs may have the wanted rights, and maps a descriptor to a Unix owner and mode. Generic
 * rights pass through map_generic first, so a request and an entry are compared in the same
 * specific bits. access_granted compares SIDs as text, so both sides must spell them the same way.
 */
#include <fmt/format.h>

#include "sddl_parts.hpp"
#include "tovan/platform/sddl.hpp"
#include "tovan/platform/sid.hpp"

namespace tovan::platform {

// Depth keeps a tag inside an entry from ending the part. In "O:S-1-5-18D:(A;;;;;)" a start at 2
// returns 10, where "D:" begins.
std::size_t sddl_part_end(std::string_view text, std::size_t pos) {
  int depth = 0;
  for (std::size_t i = pos; i < text.size(); ++i) {
    char c = text[i];
    if (c == '(') ++depth;
    else if (c == ')') --depth;
    else if (depth == 0 && i + 1 < text.size() && text[i + 1] == ':' &&
             (c == 'O' || c == 'G' || c == 'D' || c == 'S'))
      return i;
  }
  return text.size();
}

namespace {

constexpr std::string_view kEveryone = "S-1-1-0";
constexpr std::string_view kAuthenticated = "S-1-5-11";
constexpr std::string_view kInteractive = "S-1-5-4";
constexpr std::string_view kUsers = "S-1-5-32-545";

std::uint32_t map_generic(std::uint32_t rights, const GenericMapping& m) {
  // Drops the four top bits, the generic ones; the lines below add the specific rights each stands
  // for.
  std::uint32_t out = rights & 0x0FFFFFFF;
  if (rights & kRightGenericRead) out |= m.read;
  if (rights & kRightGenericWrite) out |= m.write;
  if (rights & kRightGenericExecute) out |= m.execute;
  if (rights & kRightGenericAll) out |= m.all;
  return out;
}

bool names_root(const std::string& sid) { return sid == "S-1-5-18" || sid == "S-1-5-32-544"; }
bool names_everyone(const std::string& sid) {
  return sid == kEveryone || sid == kAuthenticated || sid == kInteractive || sid == kUsers;
}

std::uint32_t mode_bits(std::uint32_t rights, bool directory) {
  std::uint32_t r = map_generic(rights, kFileMapping);
  std::uint32_t bits = 0;
  if ((r & 0x1) != 0) bits |= 4;          // read data / list folder
  if ((r & 0x2) != 0) bits |= 2;          // write data / add file
  if ((r & 0x20) != 0) bits |= 1;         // execute / traverse
  if (directory && bits != 0) bits |= 1;  // a folder one may read or write is one may enter
  return bits;
}

}  // namespace

std::string sddl_text(const SecurityDescriptor& sd) {
  std::string out;
  if (sd.owner) out += "O:" + *sd.owner;
  if (sd.group) out += "G:" + *sd.group;
  if (sd.has_dacl) {
    out += sd.dacl_protected ? "D:P" : "D:";
    for (const auto& ace : sd.dacl)
      out += fmt::format("({};{};0x{:x};;;{})", ace.allow ? "A" : "D", ace.flags, ace.rights, ace.sid);
  }
  return out;
}


// The result keeps its "D:" tag; text without a DACL gives an empty string.
std::string dacl_part(std::string_view text) {
  int depth = 0;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    char c = text[i];
    if (c == '(') ++depth;
    else if (c == ')') --depth;
    else if (depth == 0 && c == 'D' && text[i + 1] == ':')
      return std::string(text.substr(i, sddl_part_end(text, i + 2) - i));
  }
  return {};
}

std::vector<std::string> sids_of_uid(std::uint32_t uid) {
  std::vector<std::string> sids{sid_for_uid(uid), std::string(kEveryone),
                                std::string(kAuthenticated), std::string(kInteractive)};
  // Root stands for Local System and Administrators and does not get the Users SID.
  if (uid == 0) {
    sids.emplace_back("S-1-5-18");
    sids.emplace_back("S-1-5-32-544");
  } else {
    sids.emplace_back(kUsers);
  }
  return sids;
}

bool access_granted(const SecurityDescriptor& sd, const std::vector<std::string>& sids,
                    std::uint32_t desired, const GenericMapping& mapping) {
  // No DACL grants everything, while an empty one refuses any request but zero rights.
  if (!sd.has_dacl) return true;
  std::uint32_t wanted = map_generic(desired, mapping);
  for (const auto& ace : sd.dacl) {
    if (wanted == 0) break;
    bool match = false;
    for (const auto& s : sids) match = match || s == ace.sid;
    if (!match) continue;
    std::uint32_t rights = map_generic(ace.rights, mapping);
    if (!ace.allow) {
      // Order decides: a denial counts only against rights not yet granted. With 0x3 wanted,
      // allowing 0x1 leaves 0x2, so a later denial of 0x1 has no effect but one of 0x2 refuses.
      if ((rights & wanted) != 0) return false;
    } else {
      wanted &= ~rights;
    }
  }
  return wanted == 0;
}

std::vector<std::uint32_t> granted_uids(const SecurityDescriptor& sd) {
  std::vector<std::uint32_t> uids;
  for (const auto& ace : sd.dacl) {
    if (!ace.allow) continue;
    auto uid = uid_for_sid(ace.sid);
    if (uid && *uid != 0) uids.push_back(*uid);
  }
  return uids;
}

UnixPermissions unix_permissions(const SecurityDescriptor& sd, bool directory) {
  UnixPermissions p;
  if (!sd.has_dacl) {
    p.mode = directory ? 0755 : 0644;
    return p;
  }
  std::optional<std::uint32_t> owner;
  if (sd.owner) owner = uid_for_sid(*sd.owner);
  // Without a usable owner, the first non-root uid that an allow entry names becomes the owner;
  // with none it is root.
  if (!owner) {
    auto users = granted_uids(sd);
    owner = users.empty() ? 0u : users.front();
  }
  p.uid = *owner;
  std::uint32_t user = 0, other = 0;
  for (const auto& ace : sd.dacl) {
    if (!ace.allow) continue;
    bool for_owner = p.uid == 0 ? names_root(ace.sid) : uid_for_sid(ace.sid) == p.uid;
    if (for_owner) user |= mode_bits(ace.rights, directory);
    if (names_everyone(ace.sid)) other |= mode_bits(ace.rights, directory);
  }
  // Group bits stay zero: user 6 and other 4 give 0604.
  p.mode = (user << 6) | other;
  return p;
}

}  // namespace tovan::platform
