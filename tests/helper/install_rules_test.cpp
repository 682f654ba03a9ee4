/*
 * Checks the rules an installation rests on: adding the owner's entry to a security descriptor,
 * accepting SID text, quoting the service's command line, converting registry strings and setting
 * the rights of the run folder. The text rules are tables of inputs and results, partly on an
 * in-memory registry. The RunFolder tests change real folders below a temporary root.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "../support/utf16_bytes.hpp"
#include "helper_fixture.hpp"
#include "tovan/helper/launch.hpp"
#include "tovan/helper/registry_ops.hpp"
#include "tovan/platform/registry_fake.hpp"

namespace tovan::helper {
namespace {

TEST(AddOwnerAce, InsertsBeforeTheSaclOrAppends) {
  const std::string sid = "S-1-5-21-0-0-0-1000";
  const std::string ace = "(A;;RPLCLO;;;" + sid + ")";
  struct Case {
    std::string sddl, sid;
    // Holds nothing where the call has to refuse: the text has no DACL, or the SID is not valid.
    std::optional<std::string> out;
  };
  // The new entry goes to the end of the DACL, so in the second row it lands between "SY)" and
  // "S:". An entry that is already there is not added twice, as the fifth row shows.
  const Case cases[] = {
      {"D:(A;;GA;;;SY)", sid, "D:(A;;GA;;;SY)" + ace},
      {"D:(A;;GA;;;SY)S:(AU;FA;GA;;;WD)", sid, "D:(A;;GA;;;SY)" + ace + "S:(AU;FA;GA;;;WD)"},
      {"O:SYD:P(A;;GA;;;SY)", sid, "O:SYD:P(A;;GA;;;SY)" + ace},
      // "S:" before the DACL does not count.
      {"S:(AU;FA;GA;;;WD)D:(A;;GA;;;SY)", sid, "S:(AU;FA;GA;;;WD)D:(A;;GA;;;SY)" + ace},
      {"D:(A;;GA;;;SY)" + ace, sid, "D:(A;;GA;;;SY)" + ace},
      {"D:", sid, "D:" + ace},
      {"O:SYG:SY", sid, std::nullopt},
      {"D:(A;;GA;;;SY)", "S-1-5-x", std::nullopt},
      {"D:(A;;GA;;;SY)", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(add_owner_ace(c.sddl, c.sid), c.out) << c.sddl;
}

TEST(SidText, LengthPrefixAndCharacters) {
  struct Case {
    std::string sid;
    bool valid;
  };
  // The limit is 199 bytes: "S-1-" takes 4, so 195 digits pass and 196 do not. The bare prefix
  // passes too, so a text accepted here need not be a real SID.
  const Case cases[] = {
      {"S-1-", true},
      {"S-1-5-21-0-0-0-1000", true},
      {"S-1-" + std::string(195, '9'), true},  // 199 bytes
      {"S-1-" + std::string(196, '9'), false},
      {"S-1", false},
      {"s-1-5", false},
      {"S-1-5 ", false},
      {"S-1-5-a", false},
      {"S-2-5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_sid_text(c.sid), c.valid) << c.sid;
}

TEST(ServiceCommandLine, QuotesOnlyWhenNeeded) {
  struct Case {
    std::string exe, line;
  };
  // A blank, tab or quote in the path calls for quotes. Backslashes stay single, except that one
  // before the closing quote is doubled, because it would otherwise escape that quote.
  const Case cases[] = {
      {"/opt/tovan/tovan-helper", "/opt/tovan/tovan-helper service"},
      {"/opt/my tovan/tovan-helper", "\"/opt/my tovan/tovan-helper\" service"},
      {"/opt/a\tb/h", "\"/opt/a\tb/h\" service"},
      {"/opt/a\"b/h", "\"/opt/a\\\"b/h\" service"},
      {"C:\\Program Files\\Tovan\\", "\"C:\\Program Files\\Tovan\\\\\" service"},
      {"C:\\Tovan\\h.exe", "C:\\Tovan\\h.exe service"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service_command_line(c.exe), c.line);
    // The service manager reads it back as the same program.
    EXPECT_EQ(platform::split_command_line(c.line), (std::vector<std::string>{c.exe, "service"})) << c.line;
  }
}

std::string utf16(std::u16string_view s) { return tovan::testing::utf16_bytes(s); }

TEST(RegistryStrings, DecodeByType) {
  platform::MemoryRegistry reg;
  ASSERT_TRUE(reg_create_key(reg, "K"));
  struct Case {
    std::uint32_t type;
    std::string bytes;
    std::optional<std::string> text;  // nothing: fails with 222
  };
  // An unpaired surrogate turns into U+FFFD, the bytes EF BF BD. The literals are split before "b"
  // because it would be read as one more hex digit. The multi-string is given its length, 3 + 1 +
  // 3 + 2 = 9, as it would otherwise stop at the first NUL.
  const Case cases[] = {
      {platform::kRegSz, utf16(u"S-1-5\0\0"), "S-1-5"},
      {platform::kRegSz, utf16(u"澜栈") + "x", "澜栈"},  // odd last byte dropped
      {platform::kRegSz, utf16(u"a\xD800" u"b"), "a\xEF\xBF\xBD" "b"},
      {platform::kRegExpandSz, utf16(u"%TEMP%\\x"), "%TEMP%\\x"},
      {platform::kRegMultiSz, utf16(std::u16string(u"one\0two\0\0", 9)), "one\ntwo"},
      {platform::kRegDword, "\x01\0\0\0", std::nullopt},
      {12, utf16(u"x"), std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(reg.set_value(platform::Hive::LocalMachine, "K", "v", {c.type, c.bytes}));
    auto got = reg_get_string(reg, "K", "v");
    if (c.text) {
      EXPECT_EQ(got.value_or("<error>"), *c.text);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, platform::kErrorBadFileType);
    }
  }
  // Writing adds the terminator: one character gives two bytes of text and two zero bytes.
  ASSERT_TRUE(reg_set_string(reg, "K", "w", "澜"));
  EXPECT_EQ(reg.get_value(platform::Hive::LocalMachine, "K", "w")->data, utf16(u"澜") + std::string(2, '\0'));
  EXPECT_EQ(to_wide_nul("a澜"), std::u16string(u"a澜\0", 3));
}

class RunFolder : public ::testing::Test {
 protected:
  // Skipping in SetUp keeps the test body from running at all.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to set folder owners";
  }
  testing::HelperWorld w;
  std::filesystem::path data() { return program_data_dir(w.root.path); }
};

TEST_F(RunFolder, RightsAreSetAgainOnFoldersThatExist) {
  // Both folders start out open to everyone, so a call that merely accepted existing folders would
  // fail the checks below.
  std::filesystem::create_directories(data() / "run");
  ::chmod(data().c_str(), 0777);
  ::chown((data() / "run").c_str(), 1000, 1000);
  ::chmod((data() / "run").c_str(), 0777);
  testing::spit(data() / "run" / "keep", "x");
  ASSERT_TRUE(ensure_run_dir(w.ctx, false));
  for (const auto& dir : {data(), data() / "run"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
    EXPECT_EQ(st.st_uid, 0u) << dir;
  }
  EXPECT_TRUE(std::filesystem::exists(data() / "run" / "keep"));
  // With true the folder is emptied; the call with false above left the file in place.
  ASSERT_TRUE(ensure_run_dir(w.ctx, true));
  EXPECT_FALSE(std::filesystem::exists(data() / "run" / "keep"));
}

TEST_F(RunFolder, LinkInPlaceOfTheRunFolderIsRefused) {
  std::filesystem::create_directories(data());
  auto elsewhere = w.root.path / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0755);
  std::filesystem::create_directory_symlink(elsewhere, data() / "run");
  auto r = ensure_run_dir(w.ctx, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "create " + (data() / "run").string() + ": not a folder, refused");
  struct stat st {};
  ::stat(elsewhere.c_str(), &st);
  // chmod follows links, so the unchanged 0755 shows that no rights were set through the link.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

}  // namespace
}  // namespace tovan::helper
