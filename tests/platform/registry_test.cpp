/*
 * Puts the system's registry and the in-memory one through the same cases by way of the Registry
 * interface, then checks what belongs to one implementation alone. The system's registry is the
 * real one on Windows and a file-based one elsewhere. Each test builds its registry with make();
 * the system's one is rooted in a place of the test's own, which the fixture's root member removes
 * afterwards.
 */
#include "tovan/platform/registry.hpp"
#include "tovan/platform/registry_fake.hpp"

#ifndef _WIN32
#include <unistd.h>
#else
#include <random>
#endif

#include <fstream>

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"
#include "tovan/core/utf8.hpp"

namespace tovan::platform {
namespace {

// Text as Windows stores it: UTF-16LE with its terminating null (the system
// counts that null in when a caller leaves it out).
RegValue sz(std::string_view text) { return {kRegSz, utf8::to_utf16le(text) + std::string(2, '\0')}; }

#ifdef _WIN32
// Each test keeps to a fresh key of its own in both hives, removed after it.
struct WinRegistryUnderTest {
  // The random number keeps two runs on one machine out of each other's keys.
  std::string base = "Software\\TovanTest\\" + std::to_string(std::random_device{}());
  // This registry is made without a base, so the full path is given. The results are dropped
  // because a test may have created nothing in one of the hives.
  ~WinRegistryUnderTest() {
    WinRegistry reg;
    (void)reg.delete_tree(Hive::CurrentUser, base);
    (void)reg.delete_tree(Hive::LocalMachine, base);
  }
};
using SystemRegistry = WinRegistry;
#else
using SystemRegistry = FileRegistry;
#endif

// The same behaviour from the system's registry and the fake.
template <class R>
class RegistryTest : public ::testing::Test {
 protected:
#ifdef _WIN32
  // Outlives the registry a test makes, which is a local of the test body, so the keys are removed
  // after their user is gone.
  WinRegistryUnderTest root;
  std::unique_ptr<Registry> make() {
    if constexpr (std::is_same_v<R, WinRegistry>) return std::make_unique<WinRegistry>(root.base);
    else return std::make_unique<MemoryRegistry>();
  }
#else
  testing::TempDir root;
  // Only the file registry uses the temporary folder; the in-memory one starts empty with each
  // call.
  std::unique_ptr<Registry> make() {
    if constexpr (std::is_same_v<R, FileRegistry>) return std::make_unique<FileRegistry>(root.path);
    else return std::make_unique<MemoryRegistry>();
  }
#endif
};
using Registries = ::testing::Types<SystemRegistry, MemoryRegistry>;
// Every TYPED_TEST below runs once for each type in the list, so a rule written there binds both
// implementations.
TYPED_TEST_SUITE(RegistryTest, Registries);

TYPED_TEST(RegistryTest, KeysAndValuesCompareWithoutCase) {
  auto reg = this->make();
  // Created, written and read under three spellings; the value name changes case as well.
  ASSERT_TRUE(reg->create_key(Hive::LocalMachine, "SOFTWARE\\Tovan\\Helper"));
  ASSERT_TRUE(reg->set_value(Hive::LocalMachine, "software\\tovan\\HELPER", "OwnerSid", sz("ab")));
  auto v = reg->get_value(Hive::LocalMachine, "Software\\Tovan\\Helper", "ownersid");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, sz("ab"));
  // Parents exist; the other hive does not share keys.
  EXPECT_TRUE(reg->open_key(Hive::LocalMachine, "SOFTWARE\\Tovan", kKeyRead));
  EXPECT_EQ(reg->open_key(Hive::CurrentUser, "SOFTWARE\\Tovan", kKeyRead).error().code, kErrorFileNotFound);
}

TYPED_TEST(RegistryTest, MissingKeysAndValuesAreFileNotFound) {
  auto reg = this->make();
  EXPECT_EQ(reg->get_value(Hive::LocalMachine, "SOFTWARE\\X", "v").error().code, kErrorFileNotFound);
  // Setting a value does not create its key: create_key has to come first.
  EXPECT_EQ(reg->set_value(Hive::LocalMachine, "SOFTWARE\\X", "v", sz("")).error().code, kErrorFileNotFound);
  ASSERT_TRUE(reg->create_key(Hive::LocalMachine, "SOFTWARE\\X"));
  // A missing value in an existing key gives the same code as a missing key, so the code alone
  // does not tell a caller which of the two it was.
  EXPECT_EQ(reg->get_value(Hive::LocalMachine, "SOFTWARE\\X", "v").error().code, kErrorFileNotFound);
  EXPECT_EQ(reg->delete_value(Hive::LocalMachine, "SOFTWARE\\X", "v").error().code, kErrorFileNotFound);
  EXPECT_EQ(reg->delete_tree(Hive::LocalMachine, "SOFTWARE\\Y").error().code, kErrorFileNotFound);
}

TYPED_TEST(RegistryTest, DeleteTreeTakesSubkeysButNotNeighbours) {
  auto reg = this->make();
  ASSERT_TRUE(reg->create_key(Hive::LocalMachine, "SOFTWARE\\Tovan\\Helper\\Deep"));
  // Its name begins with the name of the deleted key, so a delete that compared bare text prefixes
  // instead of whole path parts would take it too.
  ASSERT_TRUE(reg->create_key(Hive::LocalMachine, "SOFTWARE\\TovanOther"));
  ASSERT_TRUE(reg->delete_tree(Hive::LocalMachine, "software\\tovan"));
  EXPECT_FALSE(reg->open_key(Hive::LocalMachine, "SOFTWARE\\Tovan\\Helper\\Deep", kKeyRead));
  EXPECT_FALSE(reg->open_key(Hive::LocalMachine, "SOFTWARE\\Tovan", kKeyRead));
  EXPECT_TRUE(reg->open_key(Hive::LocalMachine, "SOFTWARE\\TovanOther", kKeyRead));
  EXPECT_TRUE(reg->open_key(Hive::LocalMachine, "SOFTWARE", kKeyRead));
}

TYPED_TEST(RegistryTest, EveryTypeKeepsItsBytesInBothHives) {
  auto reg = this->make();
  // Two characters of two bytes each and the two-byte null: six bytes of data.
  const std::string text = utf8::to_utf16le("\xe6\xbe\x9c\xe6\xa0\x88") + std::string(2, '\0');  // "澜栈" and its end
  // Strings with zero bytes are given an explicit length, since a bare literal would end at the
  // first zero. The Dword reads as 0x80000001, with its top bit set, and Multi is "a", null, "b"
  // and two nulls, ten bytes in all.
  const struct {
    const char* name;
    RegValue value;
  } cases[] = {
      {"Text", {kRegSz, text}},
      {"Expand", {kRegExpandSz, utf8::to_utf16le("%APPDATA%\\Tovan") + std::string(2, '\0')}},
      {"Binary", {kRegBinary, std::string("\x00\xff\x10\"\\", 5)}},
      {"Empty", {kRegBinary, ""}},
      {"Dword", {kRegDword, std::string("\x01\x00\x00\x80", 4)}},
      {"Qword", {kRegQword, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)}},
      {"Multi", {kRegMultiSz, utf8::to_utf16le("a") + std::string(2, '\0') + utf8::to_utf16le("b") + std::string(4, '\0')}},
  };
  // On Windows the machine half needs administrator rights.
  for (const Hive hive : {Hive::CurrentUser, Hive::LocalMachine}) {
    ASSERT_TRUE(reg->create_key(hive, "Software\\Tovan"));
    for (const auto& c : cases) {
      ASSERT_TRUE(reg->set_value(hive, "Software\\Tovan", c.name, c.value)) << c.name;
      const auto read = reg->get_value(hive, "SOFTWARE\\TOVAN", c.name);
      ASSERT_TRUE(read) << c.name;
      EXPECT_EQ(*read, c.value) << c.name;
    }
    // A value set again takes the new type and length.
    ASSERT_TRUE(reg->set_value(hive, "Software\\Tovan", "Text", {kRegDword, std::string(4, '\x07')}));
    // Four bytes replace six, so leftovers of the old text would show.
    EXPECT_EQ(*reg->get_value(hive, "Software\\Tovan", "text"), (RegValue{kRegDword, std::string(4, '\x07')}));
    ASSERT_TRUE(reg->delete_value(hive, "Software\\Tovan", "TEXT"));
    EXPECT_EQ(reg->get_value(hive, "Software\\Tovan", "Text").error().code, kErrorFileNotFound);
  }
}

#ifndef _WIN32
TEST(FileRegistry, ChangesAreSeenByAnotherInstanceAndBinaryBytesSurvive) {
  testing::TempDir root;
  // The second instance exists before the first writes anything, so it can't answer from what it
  // may have read when it was made.
  FileRegistry a(root.path), b(root.path);
  std::string bytes("\x00\xff\x10\"\\", 5);
  ASSERT_TRUE(a.create_key(Hive::CurrentUser, "Software\\Run"));
  ASSERT_TRUE(a.set_value(Hive::CurrentUser, "Software\\Run", "Tovan", {kRegBinary, bytes}));
  auto v = b.get_value(Hive::CurrentUser, "SOFTWARE\\RUN", "TOVAN");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, kRegBinary);
  EXPECT_EQ(v->data, bytes);
}

TEST(FileRegistry, MachineHiveIsReadableByAllAndUserHiveByItsUserOnly) {
  testing::TempDir root;
  FileRegistry reg(root.path);
  ASSERT_TRUE(reg.create_key(Hive::CurrentUser, "A"));
  EXPECT_EQ(std::filesystem::status(reg.hive_file(Hive::CurrentUser)).permissions(), std::filesystem::perms(0600));
  // The machine hive is checked as root only; for other users the test ends here as passed, not as
  // skipped.
  if (::geteuid() != 0) return;
  ASSERT_TRUE(reg.create_key(Hive::LocalMachine, "A"));
  EXPECT_EQ(std::filesystem::status(reg.hive_file(Hive::LocalMachine)).permissions(), std::filesystem::perms(0644));
}

TEST(FileRegistry, DamagedHiveIsInvalidDataAndIsNotOverwritten) {
  testing::TempDir root;
  FileRegistry reg(root.path);
  auto file = reg.hive_file(Hive::LocalMachine);
  // No create_key has succeeded yet, so the folder of the hive file is made by hand.
  std::filesystem::create_directories(file.parent_path());
  // The stream is a temporary, closed at the end of the statement, so the cut-off text is in the
  // file before the registry reads it.
  std::ofstream(file) << "{\"keys\": [";
  EXPECT_EQ(reg.get_value(Hive::LocalMachine, "A", "b").error().code, kErrorInvalidData);
  // A write must fail as well: starting over from an empty hive would wipe out what the damaged
  // file still holds.
  EXPECT_EQ(reg.create_key(Hive::LocalMachine, "A").error().code, kErrorInvalidData);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{\"keys\": [");
}

#endif

TEST(MemoryRegistry, MachineWritesRefusedWithoutAdministratorRights) {
  MemoryRegistry reg;
  // The switch covers the machine hive alone; the user hive below still takes a key.
  reg.deny_machine_writes = true;
  EXPECT_EQ(reg.create_key(Hive::LocalMachine, "SOFTWARE\\Tovan").error().code, kErrorAccessDenied);
  EXPECT_TRUE(reg.create_key(Hive::CurrentUser, "SOFTWARE\\Tovan"));
}

}  // namespace
}  // namespace tovan::platform
