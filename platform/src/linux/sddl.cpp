/*
 * Turns SDDL text into a SecurityDescriptor, and puts the Unix owner and mode derived from such a
 * descriptor onto a file. parse_sddl cuts the text into tagged parts: owner and group go through
 * parse_sid, and access entries through parse_ace, which hands its fields to parse_rights and
 * parse_sid. The first error ends the parse and goes back to the caller, so a partly read
 * descriptor is never returned. The two apply functions do no parsing; they take owner and mode
 * from unix_permissions.
 */
#include "tovan/platform/sddl.hpp"

#include <array>
#include <charconv>
#include <sys/stat.h>
#include <unistd.h>

#include "sddl_parts.hpp"
#include "tovan/platform/sid.hpp"

namespace tovan::platform {
namespace {

struct Alias {
  std::string_view code;
  std::string_view sid;
};
// A code has meaning only within its field: WD here is the SID S-1-1-0, while WD in kRights is an
// access mask.
constexpr std::array kAliases{
    Alias{"SY", "S-1-5-18"},     Alias{"BA", "S-1-5-32-544"}, Alias{"BU", "S-1-5-32-545"},
    Alias{"IU", "S-1-5-4"},      Alias{"AU", "S-1-5-11"},     Alias{"WD", "S-1-1-0"},
    Alias{"SU", "S-1-5-6"},      Alias{"LS", "S-1-5-19"},     Alias{"NS", "S-1-5-20"},
    Alias{"AN", "S-1-5-7"},      Alias{"OW", "S-1-3-4"},      Alias{"CO", "S-1-3-0"},
};

struct Right {
  std::string_view code;
  std::uint32_t mask;
};
constexpr std::array kRights{
    Right{"GA", kRightGenericAll},  Right{"GR", kRightGenericRead},
    Right{"GW", kRightGenericWrite}, Right{"GX", kRightGenericExecute},
    Right{"RC", kRightReadControl}, Right{"SD", kRightDelete},
    Right{"WD", kRightWriteDac},    Right{"WO", kRightWriteOwner},
    Right{"RP", 0x10},  Right{"WP", 0x20},  Right{"CC", 0x1},   Right{"DC", 0x2},
    Right{"LC", 0x4},   Right{"SW", 0x8},   Right{"LO", 0x80},  Right{"DT", 0x40},
    Right{"CR", 0x100}, Right{"FA", kRightFileAll}, Right{"FR", kRightFileRead},
    Right{"FW", kRightFileWrite}, Right{"FX", kRightFileExecute},
    Right{"KA", 0xF003F}, Right{"KR", 0x20019}, Right{"KW", 0x20006}, Right{"KX", 0x20019},
};

tl::unexpected<OsError> bad(std::uint32_t code = kErrorInvalidSecurityDescr) {
  return tl::unexpected(OsError{code});
}

tl::expected<std::string, OsError> parse_sid(std::string_view text) {
  for (const auto& a : kAliases)
    if (text == a.code) return std::string(a.sid);
  if (is_well_formed_sid(text)) return std::string(text);
  return bad(kErrorInvalidSid);
}

// Takes one hexadecimal number or a run of two-letter codes whose masks are ORed: RPWP gives 0x10
// | 0x20 = 0x30. Empty text gives 0, and a repeated code changes nothing.
tl::expected<std::uint32_t, OsError> parse_rights(std::string_view text) {
  if (text.substr(0, 2) == "0x" || text.substr(0, 2) == "0X") {
    std::uint32_t v = 0;
    auto digits = text.substr(2);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
    // A value over 32 bits sets ec, and a stray character stops end early, so 0x1G fails instead
    // of passing as 1.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return bad();
    return v;
  }
  if (text.size() % 2 != 0) return bad();
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    auto code = text.substr(i, 2);
    bool found = false;
    for (const auto& r : kRights)
      if (r.code == code) {
        mask |= r.mask;
        found = true;
      }
    if (!found) return bad();
  }
  return mask;
}

tl::expected<Ace, OsError> parse_ace(std::string_view body) {
  std::array<std::string_view, 6> f;
  for (std::size_t i = 0; i < 6; ++i) {
    auto semi = body.find(';');
    // Exactly five semicolons are required: the first five fields must each end in one and the
    // sixth must not. A;;FA;;;SY splits into A, empty, FA, empty, empty, SY.
    if ((semi == std::string_view::npos) != (i == 5)) return bad();
    f[i] = body.substr(0, semi);
    if (semi != std::string_view::npos) body.remove_prefix(semi + 1);
  }
  Ace ace;
  if (f[0] == "A") ace.allow = true;
  else if (f[0] == "D") ace.allow = false;
  else return bad();
  for (std::size_t i = 0; i + 1 < f[1].size() + 1; i += 2) {
    auto flag = f[1].substr(i, 2);
    if (flag != "OI" && flag != "CI" && flag != "NP" && flag != "IO" && flag != "ID") return bad();
  }
  if (f[1].size() % 2 != 0) return bad();
  ace.flags = std::string(f[1]);
  auto rights = parse_rights(f[2]);
  if (!rights) return tl::unexpected(rights.error());
  ace.rights = *rights;
  // These two fields hold the object GUIDs of object entries, which are refused rather than
  // dropped, since ignoring them would widen what the entry covers.
  if (!f[3].empty() || !f[4].empty()) return bad();
  auto sid = parse_sid(f[5]);
  if (!sid) return tl::unexpected(sid.error());
  ace.sid = std::move(*sid);
  return ace;
}

}  // namespace

tl::expected<SecurityDescriptor, OsError> parse_sddl(std::string_view text) {
  SecurityDescriptor sd;
  std::size_t pos = 0;
  bool seen_o = false, seen_g = false, seen_d = false, seen_s = false;
  // Empty text skips the loop and gives a default descriptor, not an error.
  while (pos < text.size()) {
    if (pos + 1 >= text.size() || text[pos + 1] != ':') return bad();
    char tag = text[pos];
    std::size_t start = pos + 2;
    std::size_t end = sddl_part_end(text, start);
    std::string_view body = text.substr(start, end - start);
    pos = end;
    switch (tag) {
      case 'O':
      case 'G': {
        // Parts may come in any order, but a second one with the same tag fails the whole text
        // instead of replacing the first.
        bool& seen = tag == 'O' ? seen_o : seen_g;
        if (seen) return bad();
        seen = true;
        auto sid = parse_sid(body);
        if (!sid) return tl::unexpected(sid.error());
        (tag == 'O' ? sd.owner : sd.group) = std::move(*sid);
        break;
      }
      case 'D':
      case 'S': {
        bool& seen = tag == 'D' ? seen_d : seen_s;
        if (seen) return bad();
        seen = true;
        // Flags run up to the first parenthesis: P(A;;FA;;;SY) gives the flags P and one entry.
        // Without a parenthesis the whole body is flags and there are no entries.
        std::size_t open = body.find('(');
        std::string_view flags = body.substr(0, open);
        bool is_protected = false;
        while (!flags.empty()) {
          if (flags.substr(0, 1) == "P") { is_protected = true; flags.remove_prefix(1); }
          else if (flags.substr(0, 2) == "AI" || flags.substr(0, 2) == "AR") flags.remove_prefix(2);
          else return bad();
        }
        std::string_view aces = open == std::string_view::npos ? std::string_view{} : body.substr(open);
        std::vector<Ace> list;
        if (tag == 'S') break;  // audit entries are kept as text only
        while (!aces.empty()) {
          if (aces.front() != '(') return bad();
          auto close = aces.find(')');
          if (close == std::string_view::npos) return bad();
          auto ace = parse_ace(aces.substr(1, close - 1));
          if (!ace) return tl::unexpected(ace.error());
          list.push_back(std::move(*ace));
          aces.remove_prefix(close + 1);
        }
        // A D part without entries still sets has_dacl, which keeps an empty list distinct from an
        // absent one.
        if (tag == 'D') {
          sd.has_dacl = true;
          sd.dacl_protected = is_protected;
          sd.dacl = std::move(list);
        }
        break;
      }
      default:
        return bad();
    }
  }
  return sd;
}

tl::expected<void, OsError> apply_security(const FileHandle& file, const SecurityDescriptor& sd, bool directory) {
  const int fd = file.native();
  auto p = unix_permissions(sd, directory);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return tl::unexpected(last_os_error());
  // The group argument of -1 leaves the file's group as it is; the call is skipped when the owner
  // already matches.
  if (st.st_uid != p.uid && ::fchown(fd, p.uid, static_cast<gid_t>(-1)) != 0)
    return tl::unexpected(last_os_error());
  // The mode comes after the owner because a change of owner can clear the set-ID bits. If this
  // step fails, the new owner stays.
  if (::fchmod(fd, static_cast<mode_t>(p.mode)) != 0) return tl::unexpected(last_os_error());
  return {};
}

tl::expected<void, OsError> apply_security_to_path(const std::filesystem::path& path,
                                                   const SecurityDescriptor& sd, bool directory) {
  auto p = unix_permissions(sd, directory);
  if (::lchown(path.c_str(), p.uid, static_cast<gid_t>(-1)) != 0) return tl::unexpected(last_os_error());
  if (::chmod(path.c_str(), static_cast<mode_t>(p.mode)) != 0) return tl::unexpected(last_os_error());
  return {};
}

}  // namespace tovan::platform
