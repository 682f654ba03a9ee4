// What the shared registry code writes, read back the way other Windows
// programs read it: the start-up entry, the proxy values, the machine's
// identity, and the proxy notification. Windows only.
#ifdef _WIN32

#include <windows.h>
#include <winternl.h>

#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "../support/recording_log.hpp"
#include "../support/under_wine.hpp"
#include "tovan/platform/autostart.hpp"
#include "tovan/platform/network_identity.hpp"
#include "tovan/platform/system_proxy.hpp"

namespace tovan::platform {
namespace {

// A fresh key of the user's for each test, removed after it; the code under
// test sees it as the root of the user's hive.
struct ScratchUserKey {
  // The random number keeps runs apart that share one user account. base must stay declared before
  // reg, because members are initialised in that order and reg is built from it.
  std::string base = "Software\\TovanTest\\" + std::to_string(std::random_device{}());
  WinRegistry reg{base};
  // base is a path from the real root of the user's hive, so the deletion goes through a plain
  // WinRegistry; reg already has base as its root.
  ~ScratchUserKey() { (void)WinRegistry().delete_tree(Hive::CurrentUser, base); }
  std::wstring key(std::string_view path) const {
    const std::string full = base + "\\" + std::string(path);
    return {full.begin(), full.end()};  // ASCII paths only
  }
};

// type and bytes are filled for every value found, data only for the two text types, and number
// only for a four-byte REG_DWORD.
struct Raw {
  DWORD type = REG_NONE;
  std::wstring data;  // texts: without the terminating null
  DWORD number = 0;
  std::string bytes;
};

// The value as the system's own reader sees it; nullopt when missing.
std::optional<Raw> raw_value(HKEY root, const std::wstring& key, const wchar_t* name, DWORD view = 0) {
  DWORD type = 0, size = 0;
  // The first call passes no buffer and only asks for the size; the second fetches the data.
  // RRF_NOEXPAND returns expandable texts as stored, with their variables unreplaced.
  if (::RegGetValueW(root, key.c_str(), name, RRF_RT_ANY | RRF_NOEXPAND | view, &type, nullptr, &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  std::string buffer(size, '\0');
  if (::RegGetValueW(root, key.c_str(), name, RRF_RT_ANY | RRF_NOEXPAND | view, &type, buffer.data(), &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  // The second call sets size to the bytes it delivered, which can be fewer than the first call
  // announced.
  buffer.resize(size);
  Raw r;
  r.type = type;
  r.bytes = buffer;
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    // Sizes are in bytes and wchar_t has two here: "abc" with its null is 8 bytes, so 4
    // characters, and the loop then drops the null to leave 3.
    r.data.assign(reinterpret_cast<const wchar_t*>(buffer.data()), buffer.size() / sizeof(wchar_t));
    while (!r.data.empty() && r.data.back() == L'\0') r.data.pop_back();
  }
  if (type == REG_DWORD && buffer.size() == 4) std::memcpy(&r.number, buffer.data(), 4);
  return r;
}

// Creates the key when it is missing and opens it otherwise. A failing ASSERT leaves only this
// helper, so the calling test carries on with the failure recorded.
void set_raw(const std::wstring& key, const wchar_t* name, DWORD type, const void* data, DWORD size) {
  HKEY k = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(::RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  ::RegCloseKey(k);
}

void set_text(const std::wstring& key, const wchar_t* name, const std::wstring& text) {
  // The size is in bytes and includes the terminating null: "corp-proxy:3128" has 15 characters,
  // which makes 32 bytes.
  set_raw(key, name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

TEST(WinAutostart, TheRunEntryAndTheUsersSwitchAsTheSystemKeepsThem) {
  ScratchUserKey scratch;
  // The program's path comes from a callback, so the command expected below does not depend on
  // where the test binary lies.
  RegistryAutostart autostart(scratch.reg, [] { return tl::expected<std::string, OsError>("C:\\Programme\\Tovan\\tovan-app.exe"); });
  ASSERT_TRUE(autostart.enable_autostart(true).has_value());
  auto run = raw_value(HKEY_CURRENT_USER, scratch.key(kRunKey), L"Tovan");
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->type, static_cast<DWORD>(REG_SZ));
  // The quotes enclose only the path, so that a path with spaces stays one argument; the switch
  // follows outside them.
  EXPECT_EQ(run->data, L"\"C:\\Programme\\Tovan\\tovan-app.exe\" --autostart");
  EXPECT_TRUE(autostart.is_autostart_enabled());

  // The start-up settings page keeps twelve bytes; the first one's low bit
  // set means the user switched the entry off.
  struct Case {
    BYTE first;
    bool enabled;
  };
  // 0x03 and 0x02 differ only in the low bit, as do 0x07 and 0x06, so the other bits are shown to
  // have no influence.
  for (const Case c : {Case{0x03, false}, Case{0x02, true}, Case{0x07, false}, Case{0x06, true}}) {
    SCOPED_TRACE(c.first);
    // Only the first byte is given; the language sets the other eleven to zero.
    BYTE data[12] = {c.first};
    set_raw(scratch.key(kStartupApprovedRunKey), L"Tovan", REG_BINARY, data, sizeof data);
    EXPECT_EQ(autostart.is_autostart_enabled(), c.enabled);
    // Switching the entry off in the settings leaves the Run value in place, so the entry exists
    // even while it counts as disabled.
    EXPECT_TRUE(autostart.autostart_entry_exists());
  }

  ASSERT_TRUE(autostart.enable_autostart(false).has_value());
  EXPECT_FALSE(raw_value(HKEY_CURRENT_USER, scratch.key(kRunKey), L"Tovan").has_value());
  EXPECT_FALSE(autostart.autostart_entry_exists());
}

TEST(WinSystemProxy, OursAsTheSystemReadsItThenTheUsersOwnBack) {
  ScratchUserKey scratch;
  const std::wstring key = scratch.key(kInternetSettingsKey);
  // The user's state beforehand is a server that is stored but switched off, and no bypass list.
  // Restoring has to bring back all three, including the absence.
  set_text(key, L"ProxyServer", L"corp-proxy:3128");
  const DWORD off = 0;
  set_raw(key, L"ProxyEnable", REG_DWORD, &off, sizeof off);

  CountingProxyNotifier notifier;
  RegistrySystemProxy proxy(scratch.reg, notifier);
  ASSERT_TRUE(proxy.set_system_proxy(kMixedPort).has_value());
  auto enable = raw_value(HKEY_CURRENT_USER, key, L"ProxyEnable");
  auto server = raw_value(HKEY_CURRENT_USER, key, L"ProxyServer");
  auto bypass = raw_value(HKEY_CURRENT_USER, key, L"ProxyOverride");
  // Stops the test before a missing value is dereferenced below.
  ASSERT_TRUE(enable && server && bypass);
  EXPECT_EQ(enable->type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(enable->number, 1u);
  EXPECT_EQ(server->type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(server->data, L"127.0.0.1:17890");
  EXPECT_EQ(bypass->type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(bypass->data, std::wstring(kProxyBypassList.begin(), kProxyBypassList.end()));
  EXPECT_EQ(proxy.system_proxy_is_ours(kMixedPort), ProxyOwnership::Ours);

  proxy.restore_system_proxy();
  EXPECT_EQ(raw_value(HKEY_CURRENT_USER, key, L"ProxyServer")->data, L"corp-proxy:3128");
  EXPECT_EQ(raw_value(HKEY_CURRENT_USER, key, L"ProxyEnable")->number, 0u);
  // There was no bypass list before, so the value must be gone, not left behind empty.
  EXPECT_FALSE(raw_value(HKEY_CURRENT_USER, key, L"ProxyOverride").has_value());
  EXPECT_EQ(proxy.system_proxy_is_ours(kMixedPort), ProxyOwnership::NotOurs);
  // One notification for setting and one for restoring; the ownership queries send none.
  EXPECT_EQ(notifier.count(), 2);
}

TEST(WinInetProxyNotifier, TellsTheSystemOrLogsTheRefusal) {
  testing::RecordingLog log;
  WinInetProxyNotifier notifier(log);
  notifier.settings_changed();
  if (testing::under_wine()) {
    // Each refused option is one line with the system's code.
    for (const auto& line : log.lines()) {
      EXPECT_TRUE(line.starts_with("ERROR proxy settings notification (")) << line;
      EXPECT_NE(line.find("(os error "), std::string::npos) << line;
    }
    // Skipping comes after the loop, so under Wine the format of the logged lines is still
    // checked.
    GTEST_SKIP() << "Wine's internet library answers FALSE to the settings-changed option, so whether "
                    "other programs re-read the settings is for real Windows; logged here: "
                 << log.lines().size() << " refusal(s)";
  }
  // The message is evaluated only when the check fails, so front() is not reached on an empty log.
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

TEST(WinMachineIdentity, TheMachineGuidAndTheSystemsOwnBuild) {
  WinRegistry reg;
  auto guid = read_machine_guid(reg);
  ASSERT_TRUE(guid.has_value());
  ASSERT_EQ(guid->size(), 36u) << *guid;
  // A GUID in text form has groups of 8, 4, 4, 4 and 12 digits, which puts the dashes at 8, 13, 18
  // and 23. The length check before this keeps the indexing in range.
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ((*guid)[i], '-') << *guid;
  // The 64-bit view, whichever view a reader's own build would get.
  auto raw = raw_value(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid", RRF_SUBKEY_WOW6464KEY);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(std::wstring(guid->begin(), guid->end()), raw->data);

  // The description's build is the one the kernel reports.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  // RtlGetVersion reports the running system's version regardless of the program's compatibility
  // manifest. It is looked up at run time in ntdll, which is loaded in every Windows process.
  auto rtl_get_version = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void (*)()>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  ASSERT_NE(rtl_get_version, nullptr);
  OSVERSIONINFOW version{};
  // The function tells from this size which structure it was given, so it has to be set before the
  // call.
  version.dwOSVersionInfoSize = sizeof version;
  ASSERT_EQ(rtl_get_version(&version), 0);
  const std::string description = os_description(reg);
  // For build 19045 the description has to end in "(19045)".
  EXPECT_TRUE(description.ends_with("(" + std::to_string(version.dwBuildNumber) + ")")) << description;
  EXPECT_NE(description.find("Windows"), std::string::npos) << description;
}

}  // namespace
}  // namespace tovan::platform
#endif
