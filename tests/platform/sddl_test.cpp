/*
 * Checks how security descriptors in text form are read, written back and applied, along with the
 * mapping between Unix user ids and SIDs. Most cases start from parse_sddl and hand the result on,
 * to be written as text again, asked whether a user gets certain rights, or turned into an owner
 * and mode. On Windows the refused texts are checked for refusal alone, and a further test puts a
 * descriptor on a real folder and file and reads it back through the system.
 */
#include "tovan/platform/sddl.hpp"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#endif

#include <fstream>

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"
#include "../support/under_wine.hpp"
#include "tovan/platform/file_handle.hpp"
#include "tovan/platform/sid.hpp"

namespace tovan::platform {
namespace {

TEST(Sid, UidRoundTrip) {
  EXPECT_EQ(sid_for_uid(0), "S-1-5-18");
  EXPECT_EQ(sid_for_uid(1000), "S-1-5-21-0-0-0-1000");
  EXPECT_EQ(uid_for_sid("S-1-5-21-0-0-0-1000"), 1000u);
  // The Administrators group also counts as uid 0, so the way back is not exact: sid_for_uid(0)
  // gives S-1-5-18, not this one.
  EXPECT_EQ(uid_for_sid("S-1-5-32-544"), 0u);
  EXPECT_EQ(uid_for_sid("S-1-5-21-0-0-0-"), std::nullopt);
  // Larger than 32 bits can hold, so it must be refused, not wrapped to some other user's id.
  EXPECT_EQ(uid_for_sid("S-1-5-21-0-0-0-99999999999"), std::nullopt);
  // Only the 0-0-0 prefix marks a Unix user; a SID of another domain that also ends in 1000 is not
  // uid 1000.
  EXPECT_EQ(uid_for_sid("S-1-5-21-1-2-3-1000"), std::nullopt);
}

TEST(Sddl, ParsesOrRefusesWithWindowsCodes) {
  struct Case {
    const char* text;
    std::uint32_t error;  // 0: parses
    bool wine_accepts = false;
  };
  // A bad trustee gives the invalid SID code and any other fault in these rows the descriptor
  // code. "(A;;GA;;SY)" has five fields where six are needed, while a bare "D:" is a valid empty
  // list.
  const Case cases[] = {
      {"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", 0},
      {"D:P(A;;GA;;;SY)(A;;GRGW;;;S-1-5-21-0-0-0-1000)", 0},
      {"O:SYG:SYD:(A;;RPLCLO;;;S-1-5-21-0-0-0-7)S:(AU;FA;GA;;;WD)", 0},
      {"D:(A;;0x1f01ff;;;WD)", 0},
      {"D:", 0},
      {"D:P(A;;GA;;;S-1-)", kErrorInvalidSid},
      {"D:P(A;;GA;;;XX)", kErrorInvalidSid},
      {"D:P(A;;QQ;;;SY)", kErrorInvalidSecurityDescr},
      {"D:P(A;;GA;;SY)", kErrorInvalidSecurityDescr},
      {"D:P(X;;GA;;;SY)", kErrorInvalidSecurityDescr},
      {"D:P(A;;GA;;;SY", kErrorInvalidSecurityDescr},
      {"Q:(A;;GA;;;SY)", kErrorInvalidSecurityDescr},
      {"D:(A;;GA;;;SY)D:(A;;GA;;;SY)", kErrorInvalidSecurityDescr, true},
  };
  for (const auto& c : cases) {
    auto sd = parse_sddl(c.text);
    if (c.error == 0) {
      EXPECT_TRUE(sd.has_value()) << c.text;
    } else {
#ifdef _WIN32
      // The system's own reader: its codes vary by version, a refusal does not.
      if (c.wine_accepts && testing::under_wine()) continue;
      EXPECT_FALSE(sd.has_value()) << c.text;
#else
      // An ASSERT, because the next line reads the error, which exists only after a refusal.
      ASSERT_FALSE(sd.has_value()) << c.text;
      EXPECT_EQ(sd.error().code, c.error) << c.text;
#endif
    }
  }
}

// What a descriptor holds survives its text form both ways, so an object
// secured from a parsed descriptor gets the entries the text named.
TEST(Sddl, ReadsEveryFieldAndWritesTheSameBack) {
  auto sd = parse_sddl("O:SYG:BAD:P(A;OICI;FA;;;SY)(D;;GW;;;S-1-5-21-0-0-0-7)(A;;0x1200a0;;;WD)");
  ASSERT_TRUE(sd) << sd.error().text();
  EXPECT_EQ(sd->owner, "S-1-5-18");
  EXPECT_EQ(sd->group, "S-1-5-32-544");
  EXPECT_TRUE(sd->has_dacl);
  EXPECT_TRUE(sd->dacl_protected);
  // Aliases come out as full SIDs, named and hexadecimal rights as the same kind of mask, and the
  // entries keep their order, which decides access.
  const std::vector<Ace> want{{true, "OICI", kRightFileAll, "S-1-5-18"},
                              {false, "", kRightGenericWrite, "S-1-5-21-0-0-0-7"},
                              {true, "", kRightFileExecute, "S-1-1-0"}};
  EXPECT_EQ(sd->dacl, want);
  // Fields are compared, not texts, because the writer has its own spelling: below, GA comes back
  // as 0x10000000 and SY as S-1-5-18.
  auto again = parse_sddl(sddl_text(*sd));
  ASSERT_TRUE(again) << sddl_text(*sd);
  EXPECT_EQ(again->owner, sd->owner);
  EXPECT_EQ(again->group, sd->group);
  EXPECT_EQ(again->dacl_protected, sd->dacl_protected);
  EXPECT_EQ(again->dacl, sd->dacl);
  auto open = parse_sddl("D:(A;;GA;;;SY)");
  ASSERT_TRUE(open);
  EXPECT_FALSE(open->dacl_protected);
  EXPECT_EQ(sddl_text(*open), "D:(A;;0x10000000;;;S-1-5-18)");
}

TEST(Sddl, DaclPartStopsAtTheNextPart) {
  EXPECT_EQ(dacl_part("O:SYD:(A;;GA;;;SY)S:(AU;FA;GA;;;WD)"), "D:(A;;GA;;;SY)");
  EXPECT_EQ(dacl_part("D:P(A;;GA;;;SY)"), "D:P(A;;GA;;;SY)");
  // No DACL gives an empty text, not an error.
  EXPECT_EQ(dacl_part("O:SY"), "");
}

TEST(Sddl, OwnerEntryMayStartQueryAndInterrogateButNotStop) {
  constexpr GenericMapping service{0x2008D, 0x20002, 0x20170, 0xF01FF};
  auto sd = parse_sddl("D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;RPLCLO;;;S-1-5-21-0-0-0-1000)");
  ASSERT_TRUE(sd);
  auto user = sids_of_uid(1000);
  // RP is 0x10, LC 0x4 and LO 0x80, so the entry grants 0x94, just what is asked for here. The
  // 0x20 refused next is WP, which only the system's entry has.
  EXPECT_TRUE(access_granted(*sd, user, 0x10 | 0x4 | 0x80, service));
  EXPECT_FALSE(access_granted(*sd, user, 0x20, service));
  EXPECT_FALSE(access_granted(*sd, sids_of_uid(1001), 0x10, service));
  // The entry for everyone comes first and denies RP before the user's own grant is reached.
  auto deny = parse_sddl("D:(D;;RP;;;WD)(A;;RPLCLO;;;S-1-5-21-0-0-0-1000)");
  EXPECT_FALSE(access_granted(*deny, user, 0x10, service));
}

TEST(Sddl, UnixPermissionsOfTheHelperDescriptors) {
  auto folder = parse_sddl("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  // System and Administrators both map to uid 0, so root owns the folder, and full access becomes
  // 7 for the owner alone.
  auto p = unix_permissions(*folder, true);
  EXPECT_EQ(p.uid, 0u);
  EXPECT_EQ(p.mode, 0700u);
  auto pipe = parse_sddl("D:P(A;;GA;;;SY)(A;;GRGW;;;S-1-5-21-0-0-0-1000)");
  p = unix_permissions(*pipe, false);
  // The one ordinary user named becomes the owner, with read and write as 6. Root is left out of
  // granted_uids, although the descriptor names the system.
  EXPECT_EQ(p.uid, 1000u);
  EXPECT_EQ(p.mode, 0600u);
  EXPECT_EQ(granted_uids(*pipe), std::vector<std::uint32_t>{1000});
}

#ifdef _WIN32
// A folder secured through a handle that may only read its attributes, and
// a file secured by path, end up with the descriptor's entries, protected.
TEST(Sddl, AppliedDescriptorIsTheObjectsOwn) {
  if (testing::under_wine())
    GTEST_SKIP() << "Wine keeps no access list on a file: it reads back one made from the Unix permission bits";
  testing::TempDir dir;
  const auto file = dir.path / "f";
  std::ofstream(file) << "x";
  // A protected list inherits nothing from the parent folder, so the user running the test is
  // named here to keep access to the files.
  const std::string sddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + current_user_sid() + ")";
  auto sd = parse_sddl(sddl);
  ASSERT_TRUE(sd);
  auto folder = open_real_folder(dir.path);
  ASSERT_TRUE(folder);
  ASSERT_TRUE(apply_security(*folder, *sd, true));
  ASSERT_TRUE(apply_security_to_path(file, *sd, false));
  for (const auto& path : {dir.path, file}) {
    PSECURITY_DESCRIPTOR read = nullptr;
    ASSERT_EQ(::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                      nullptr, nullptr, &read),
              ERROR_SUCCESS);
    wchar_t* text = nullptr;
    ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(read, SDDL_REVISION_1,
                                                                       DACL_SECURITY_INFORMATION, &text, nullptr));
    // Copied before the two frees, since text points into memory that LocalFree gives back.
    const std::wstring wide(text);
    ::LocalFree(text);
    ::LocalFree(read);
    auto got = parse_sddl(std::string(wide.begin(), wide.end()));  // SDDL text is ASCII
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->dacl_protected) << path;
    // Inheritance flags mean nothing on a file: only the folder's count.
    std::vector<Ace> want = sd->dacl;
    // The file's flags are overwritten so that kind, rights and SID are still compared.
    if (path == file)
      for (auto& ace : got->dacl) ace.flags = "OICI";
    EXPECT_EQ(got->dacl, want) << path;
  }
}
#endif

}  // namespace
}  // namespace tovan::platform
