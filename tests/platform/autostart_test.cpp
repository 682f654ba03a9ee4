/*
 * Drives RegistryAutostart through a test registry whose calls can be made to fail, then
 * RememberedAutostart over a fake autostart. Two registry values of the same name decide the
 * answers: the command under the Run key says whether an entry exists, and the user's switch under
 * the StartupApproved key can turn that entry off. Switching on writes the first and then clears
 * the second, while switching off removes only the first. The tests set up or inspect the registry
 * behind the class's back and compare that with what the class reports.
 */
#include "tovan/platform/autostart.hpp"

#include <gtest/gtest.h>

#include "../support/failing_registry.hpp"
#include "../support/fake_autostart.hpp"
#include "tovan/platform/registry_values.hpp"

namespace tovan::platform {
namespace {

using testing::FailingRegistry;

const Hive kUser = Hive::CurrentUser;

// The path callback captures this, so a world must stay where it was built. The helpers go to
// reg.inner directly, while failures are set on reg, which the code under test uses.
struct AutostartWorld {
  FailingRegistry reg;
  std::string path = "C:\\Program Files\\A\\tovan-app.exe";
  std::optional<OsError> path_error;
  RegistryAutostart autostart{reg, [this]() -> tl::expected<std::string, OsError> {
                                if (path_error) return tl::unexpected(*path_error);
                                return path;
                              }};

  std::optional<RegValue> run_value() {
    auto v = reg.inner.get_value(kUser, kRunKey, "Tovan");
    return v ? std::optional(*v) : std::nullopt;
  }
  // A failed ASSERT here leaves only this helper, and the calling test carries on.
  void user_switch(std::string bytes) {
    ASSERT_TRUE(reg.inner.create_key(kUser, kStartupApprovedRunKey));
    ASSERT_TRUE(reg.inner.set_value(kUser, kStartupApprovedRunKey, "Tovan", {kRegBinary, bytes}));
  }
  bool user_switch_present() {
    return reg.inner.get_value(kUser, kStartupApprovedRunKey, "Tovan").has_value();
  }
};

TEST(Autostart, EnableWritesTheQuotedPathAndTheFlag) {
  AutostartWorld w;
  EXPECT_FALSE(w.autostart.autostart_entry_exists());
  ASSERT_TRUE(w.autostart.enable_autostart(true));
  // The path holds a space, so without the quotes Windows could take "C:\Program" as the program
  // and the rest as arguments.
  EXPECT_EQ(w.run_value(), text_value("\"C:\\Program Files\\A\\tovan-app.exe\" --autostart"));
  EXPECT_TRUE(w.autostart.autostart_entry_exists());
  EXPECT_TRUE(w.autostart.is_autostart_enabled());

  // A moved program is found at its new place after the next write.
  w.path = "/opt/tovan/tovan-app";
  // The path is asked for at each write, not once at construction, so the second call picks up the
  // new one.
  ASSERT_TRUE(w.autostart.enable_autostart(true));
  EXPECT_EQ(registry_text(*w.run_value()), "\"/opt/tovan/tovan-app\" --autostart");
}

TEST(Autostart, TheUsersSwitchInTheStartUpSettings) {
  struct Case {
    std::string data;
    bool enabled;
  };
  // The lengths are explicit because a string built from a bare literal would stop at the first
  // zero byte. A first byte of 3 or 1 reads as off, 2 as on, and a value without bytes does not
  // switch the entry off.
  const Case cases[] = {
      {std::string("\x03\0\0\0", 4), false},
      {std::string("\x01", 1), false},
      {std::string("\x02\0\0\0", 4), true},
      {std::string(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.data));
    AutostartWorld w;
    ASSERT_TRUE(w.autostart.enable_autostart(true));
    w.user_switch(c.data);
    EXPECT_TRUE(w.autostart.autostart_entry_exists());
    EXPECT_EQ(w.autostart.is_autostart_enabled(), c.enabled);
    // Switching on clears the user's "off".
    ASSERT_TRUE(w.autostart.enable_autostart(true));
    // The switch is deleted, not rewritten as "on"; a missing switch counts as on.
    EXPECT_FALSE(w.user_switch_present());
    EXPECT_TRUE(w.autostart.is_autostart_enabled());
  }
}

TEST(Autostart, EntryTypes) {
  struct Case {
    RegValue value;
    bool exists;
  };
  // Either text type counts as an entry, whatever command it holds; numbers and binary data do
  // not. With no user's switch present, enabled equals exists.
  const Case cases[] = {
      {text_value("\"x\" --autostart"), true},
      {{kRegExpandSz, text_value("%LOCALAPPDATA%\\x.exe").data}, true},
      {number_value(1), false},
      {{kRegBinary, "ab"}, false},
  };
  for (const auto& c : cases) {
    AutostartWorld w;
    ASSERT_TRUE(w.reg.inner.create_key(kUser, kRunKey));
    ASSERT_TRUE(w.reg.inner.set_value(kUser, kRunKey, "Tovan", c.value));
    EXPECT_EQ(w.autostart.autostart_entry_exists(), c.exists);
    EXPECT_EQ(w.autostart.is_autostart_enabled(), c.exists);
  }
  // A value of another type is overwritten by switching on.
  AutostartWorld w;
  ASSERT_TRUE(w.reg.inner.create_key(kUser, kRunKey));
  ASSERT_TRUE(w.reg.inner.set_value(kUser, kRunKey, "Tovan", number_value(1)));
  ASSERT_TRUE(w.autostart.enable_autostart(true));
  EXPECT_TRUE(w.autostart.autostart_entry_exists());
}

TEST(Autostart, DisableRemovesTheEntryAndLeavesTheUsersSwitch) {
  AutostartWorld w;
  ASSERT_TRUE(w.autostart.enable_autostart(true));
  w.user_switch(std::string("\x03", 1));
  ASSERT_TRUE(w.autostart.enable_autostart(false));
  ASSERT_TRUE(w.autostart.enable_autostart(false));  // nothing there: still success
  EXPECT_EQ(w.run_value(), std::nullopt);
  EXPECT_TRUE(w.user_switch_present());
  EXPECT_FALSE(w.autostart.autostart_entry_exists());
}

TEST(Autostart, Failures) {
  {
    AutostartWorld w;  // the Run key cannot be created
    // A failure is named by operation and then key or value name.
    w.reg.fail(std::string("create ") + std::string(kRunKey), kErrorAccessDenied);
    EXPECT_EQ(w.autostart.enable_autostart(true).error(), OsError{kErrorAccessDenied}.text());
    EXPECT_FALSE(w.autostart.is_autostart_enabled());
  }
  {
    AutostartWorld w;  // the program's path is unknown: nothing written
    w.path_error = OsError{kErrorFileNotFound};
    EXPECT_EQ(w.autostart.enable_autostart(true).error(),
              OsError{kErrorFileNotFound}.text());
    EXPECT_EQ(w.run_value(), std::nullopt);
  }
  {
    AutostartWorld w;  // the entry cannot be written: the user's switch stays
    w.user_switch(std::string("\x03", 1));
    w.reg.fail("set Tovan", kErrorAccessDenied);
    EXPECT_FALSE(w.autostart.enable_autostart(true));
    // This holds because the entry is written before the switch is cleared. In the other order a
    // failed write would already have lost the user's "off".
    EXPECT_TRUE(w.user_switch_present());
  }
  {
    AutostartWorld w;  // the user's switch cannot be deleted: ignored
    w.user_switch(std::string("\x03", 1));
    // Both values are named Tovan, so this text fits deleting either one. Switching on deletes
    // just the switch; in the next block the same text hits the entry.
    w.reg.fail("delete Tovan", kErrorAccessDenied);
    EXPECT_TRUE(w.autostart.enable_autostart(true));
  }
  {
    AutostartWorld w;  // deleting the entry is refused
    ASSERT_TRUE(w.autostart.enable_autostart(true));
    w.reg.fail("delete Tovan", kErrorAccessDenied);
    EXPECT_EQ(w.autostart.enable_autostart(false).error(), OsError{kErrorAccessDenied}.text());
  }
}

TEST(Autostart, CommandReplacesBytesThatAreNotText) {
  // The byte FF cannot occur in UTF-8, so it becomes U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(autostart_command("/opt/a\xff/tovan-app"), "\"/opt/a\xEF\xBF\xBD/tovan-app\" --autostart");
}

// The remembered answer follows every change made through it and a change
// made behind it once reread.
TEST(RememberedAutostart, AnswersFromMemoryUntilChangedOrReread) {
  testing::FakeAutostart inner;
  inner.entry = true;
  RememberedAutostart remembered(inner);
  EXPECT_TRUE(remembered.is_autostart_enabled());
  inner.user_off = true;  // switched off in the system's settings
  EXPECT_TRUE(remembered.is_autostart_enabled());
  EXPECT_TRUE(remembered.autostart_entry_exists());
  remembered.reread();
  EXPECT_FALSE(remembered.is_autostart_enabled());

  ASSERT_TRUE(remembered.enable_autostart(true));
  EXPECT_TRUE(remembered.is_autostart_enabled());
  // A refused change must leave the remembered answer as it was, here still on.
  inner.enable_error = "access denied (5)";
  EXPECT_FALSE(remembered.enable_autostart(false));
  EXPECT_TRUE(remembered.is_autostart_enabled());
  inner.enable_error.reset();
  ASSERT_TRUE(remembered.enable_autostart(false));
  EXPECT_FALSE(remembered.is_autostart_enabled());
  // The refused attempt is recorded too, so the three calls appear as on, off, off: each was
  // passed to the inner object, none answered from memory.
  EXPECT_EQ(inner.enables, (std::vector<bool>{true, false, false}));
}

}  // namespace
}  // namespace tovan::platform
