#include "tovan/platform/registry.hpp"
#include "tovan/platform/registry_fake.hpp"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"

namespace tovan::platform {
namespace {

RegValue sz(std::string bytes) { return {kRegSz, std::move(bytes)}; }

// The same behaviour from both registries.
template <class R>
class RegistryTest : public ::testing::Test {
 protected:
  testing::TempDir root;
  std::unique_ptr<Registry> make() {
    if constexpr (std::is_same_v<R, FileRegistry>) return std::make_unique<FileRegistry>(root.path);
    else return std::make_unique<MemoryRegistry>();
  }
};
using Registries = ::testing::Types<FileRegistry, MemoryRegistry>;
TYPED_TEST_SUITE(RegistryTest, Registries);

TYPED_TEST(RegistryTest, KeysAndValuesCompareWithoutCase) {
  auto reg = this->make();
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
  EXPECT_EQ(reg->set_value(Hive::LocalMachine, "SOFTWARE\\X", "v", sz("")).error().code, kErrorFileNotFound);
  ASSERT_TRUE(reg->create_key(Hive::LocalMachine, "SOFTWARE\\X"));
  EXPECT_EQ(reg->get_value(Hive::LocalMachine, "SOFTWARE\\X", "v").error().code, kErrorFileNotFound);
  EXPECT_EQ(reg->delete_value(Hive::LocalMachine, "SOFTWARE\\X", "v").error().code, kErrorFileNotFound);
  EXPECT_EQ(reg->delete_tree(Hive::LocalMachine, "SOFTWARE\\Y").error().code, kErrorFileNotFound);
}

TYPED_TEST(RegistryTest, DeleteTreeTakesSubkeysButNotNeighbours) {
  auto reg = this->make();
  ASSERT_TRUE(reg->create_key(Hive::LocalMachine, "SOFTWARE\\Tovan\\Helper\\Deep"));
  ASSERT_TRUE(reg->create_key(Hive::LocalMachine, "SOFTWARE\\TovanOther"));
  ASSERT_TRUE(reg->delete_tree(Hive::LocalMachine, "software\\tovan"));
  EXPECT_FALSE(reg->open_key(Hive::LocalMachine, "SOFTWARE\\Tovan\\Helper\\Deep", kKeyRead));
  EXPECT_FALSE(reg->open_key(Hive::LocalMachine, "SOFTWARE\\Tovan", kKeyRead));
  EXPECT_TRUE(reg->open_key(Hive::LocalMachine, "SOFTWARE\\TovanOther", kKeyRead));
  EXPECT_TRUE(reg->open_key(Hive::LocalMachine, "SOFTWARE", kKeyRead));
}

TEST(FileRegistry, ChangesAreSeenByAnotherInstanceAndBinaryBytesSurvive) {
  testing::TempDir root;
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
  if (::geteuid() != 0) return;
  ASSERT_TRUE(reg.create_key(Hive::LocalMachine, "A"));
  EXPECT_EQ(std::filesystem::status(reg.hive_file(Hive::LocalMachine)).permissions(), std::filesystem::perms(0644));
}

TEST(FileRegistry, DamagedHiveIsInvalidDataAndIsNotOverwritten) {
  testing::TempDir root;
  FileRegistry reg(root.path);
  auto file = reg.hive_file(Hive::LocalMachine);
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "{\"keys\": [";
  EXPECT_EQ(reg.get_value(Hive::LocalMachine, "A", "b").error().code, kErrorInvalidData);
  EXPECT_EQ(reg.create_key(Hive::LocalMachine, "A").error().code, kErrorInvalidData);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{\"keys\": [");
}

TEST(MemoryRegistry, MachineWritesRefusedWithoutAdministratorRights) {
  MemoryRegistry reg;
  reg.deny_machine_writes = true;
  EXPECT_EQ(reg.create_key(Hive::LocalMachine, "SOFTWARE\\Tovan").error().code, kErrorAccessDenied);
  EXPECT_TRUE(reg.create_key(Hive::CurrentUser, "SOFTWARE\\Tovan"));
}

}  // namespace
}  // namespace tovan::platform
