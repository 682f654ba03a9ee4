// The installed program files as Windows reads them: each carries its
// version (the version the program reports of itself), a manifest that the
// loader accepts, and the program's icon as group 32512 of six sizes.

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tovan/core/version.hpp"
#include "wide.hpp"

namespace tovan {
namespace {

using platform::win::narrow;
using platform::win::widen;

// Both strings are narrow: `name` is appended to the folder and compared with OriginalFilename,
// and `description` must equal FileDescription after that is narrowed.
struct ProgramFile {
  const char* name;
  std::string_view description;
};

constexpr ProgramFile kProgramFiles[] = {
    {"tovan-app.exe", "澜栈"},
    {"tovan-helper.exe", "澜栈后台服务"},
};

// TOVAN_INSTALLED_DIR has to be a string literal, since it is joined with "/" at compile time.
std::wstring installed(const ProgramFile& file) { return widen(std::string(TOVAN_INSTALLED_DIR "/") + file.name); }

// The file's resources, read without running any of its code.
class Resources {
 public:
  // Loaded as data, the module runs no entry point and pulls in no imports; its handle serves
  // resource lookups only. A failed load leaves it null.
  explicit Resources(const std::wstring& path)
      : module_(LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
  ~Resources() {
    if (module_) FreeLibrary(module_);
  }
  // A copy would free the same module twice.
  Resources(const Resources&) = delete;
  Resources& operator=(const Resources&) = delete;

  // Check this before calling bytes(): given a null module, FindResourceW searches the running
  // test program's own resources instead.
  bool loaded() const { return module_ != nullptr; }
  // The resource's bytes; empty when the file has none of that type and id.
  std::string_view bytes(const wchar_t* type, WORD id) const {
    HRSRC found = FindResourceW(module_, MAKEINTRESOURCEW(id), type);
    if (!found) return {};
    HGLOBAL data = LoadResource(module_, found);
    if (!data) return {};
    // The view points into the mapped module, so it must not outlive this object. The handle from
    // LoadResource needs no release of its own.
    return {static_cast<const char*>(LockResource(data)), SizeofResource(module_, found)};
  }

 private:
  HMODULE module_;
};

// An icon group's directory as it is stored (GRPICONDIR and its entries).
#pragma pack(push, 2)
struct GroupEntry {
  // With two-byte packing an entry takes 14 bytes, as stored; default alignment would pad it to 16
  // and every entry after the first would be read from the wrong place.
  BYTE width, height, colours, reserved;
  WORD planes, bits;
  DWORD bytes;
  WORD id;
};
struct GroupHeader {
  WORD reserved, type, count;
};
#pragma pack(pop)

TEST(ProgramFiles, CarryTheirVersionManifestAndIcon) {
  for (const auto& file : kProgramFiles) {
    SCOPED_TRACE(file.name);
    const Resources res(installed(file));
    ASSERT_TRUE(res.loaded()) << "cannot read " << TOVAN_INSTALLED_DIR << "/" << file.name;
    EXPECT_FALSE(res.bytes(RT_VERSION, 1).empty());

    const std::string_view manifest = res.bytes(RT_MANIFEST, 1);
    EXPECT_FALSE(manifest.empty()) << "no manifest";
    for (std::string_view part : {"level=\"asInvoker\"", "PerMonitorV2, PerMonitor", "true/pm",
                                  "{e2011457-1546-43c5-a5fe-008deee3d3f0}", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
                                  "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
                                  "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
                                  "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""})
      if (!manifest.empty()) {
        // An empty manifest has already been reported once, so it does not add a failure for every
        // part.
        EXPECT_NE(manifest.find(part), std::string_view::npos) << part << " is not in the manifest:\n" << manifest;
      }

    const std::string_view group = res.bytes(RT_GROUP_ICON, 32512);
    ASSERT_GE(group.size(), sizeof(GroupHeader));
    GroupHeader header{};
    // Copied out rather than cast, as the view promises no alignment. The size check above keeps
    // the copy within the resource.
    std::memcpy(&header, group.data(), sizeof header);
    ASSERT_EQ(header.count, 6);
    // Six entries make 6 + 6 * 14 = 90 bytes. This exact match keeps the loop's reads in bounds.
    ASSERT_EQ(group.size(), sizeof header + header.count * sizeof(GroupEntry));
    std::vector<int> sizes;
    for (int i = 0; i < header.count; ++i) {
      GroupEntry entry{};
      std::memcpy(&entry, group.data() + sizeof header + i * sizeof entry, sizeof entry);
      // The width is a single byte, so 256 does not fit and is stored as 0.
      sizes.push_back(entry.width == 0 ? 256 : entry.width);
      EXPECT_EQ(entry.width, entry.height);
      // An image missing from the file comes back empty and fails here, unless its entry also
      // claims zero bytes.
      EXPECT_EQ(res.bytes(RT_ICON, entry.id).size(), entry.bytes) << "image " << entry.id;
    }
    // The order counts too: the entries must run from smallest to largest.
    EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 256}));
  }
}

// A string of the version resource's first translation; empty when absent.
std::string version_string(const std::vector<char>& info, const std::wstring& name) {
  struct Translation {
    WORD language, codepage;
  };
  Translation* t = nullptr;
  UINT n = 0;
  // For this block `n` is in bytes, so anything under 4 holds no complete language and code page
  // pair.
  if (!VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&t), &n) || n < sizeof *t)
    return {};
  wchar_t key[64];
  // Language 0x0409 with code page 0x04b0 gives \StringFileInfo\040904b0\, 25 characters, to which
  // the name is appended.
  swprintf(key, 64, L"\\StringFileInfo\\%04x%04x\\", t->language, t->codepage);
  wchar_t* value = nullptr;
  if (!VerQueryValueW(info.data(), (key + name).c_str(), reinterpret_cast<void**>(&value), &n) || n == 0) return {};
  // For strings `n` counts characters including the terminator, hence the minus one. `value`
  // points into `info`; the narrowed result is a copy.
  return narrow(std::wstring_view(value, n - 1));
}

TEST(ProgramFiles, StateTheProgramsOwnVersionAndName) {
  int major = 0, minor = 0, patch = 0;
  ASSERT_EQ(std::sscanf(std::string(kAppVersion).c_str(), "%d.%d.%d", &major, &minor, &patch), 3);
  for (const auto& file : kProgramFiles) {
    SCOPED_TRACE(file.name);
    const std::wstring path = installed(file);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u) << "no version resource";
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT n = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &n));
    EXPECT_EQ(fixed->dwSignature, 0xfeef04bdu);
    // MAKELONG takes the low word first, so the major number lands in the high word: 1.2.3 gives
    // 0x00010002 here and 0x00030000 below, with the fourth part zero.
    EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(minor, major));
    EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(0, patch));
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);

    const struct {
      const wchar_t* name;
      std::string value;
    } strings[] = {
        {L"ProductName", "澜栈"},
        {L"FileDescription", std::string(file.description)},
        {L"CompanyName", "tovan"},
        {L"FileVersion", std::string(kAppVersion)},
        {L"ProductVersion", std::string(kAppVersion)},
        {L"OriginalFilename", file.name},
    };
    // An absent string reads as empty and so shows up as a mismatch under its name.
    for (const auto& s : strings) EXPECT_EQ(version_string(info, s.name), s.value) << narrow(s.name);
  }
}

// The loader builds an activation context from each file's manifest: it is
// well formed and its Common Controls 6 dependency resolves.
TEST(ProgramFiles, TheLoaderAcceptsTheirManifests) {
  for (const auto& file : kProgramFiles) {
    SCOPED_TRACE(file.name);
    const std::wstring path = installed(file);
    ACTCTXW ctx{};
    ctx.cbSize = sizeof ctx;
    // Without this flag lpResourceName is ignored.
    ctx.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    ctx.lpSource = path.c_str();
    ctx.lpResourceName = CREATEPROCESS_MANIFEST_RESOURCE_ID;
    HANDLE made = CreateActCtxW(&ctx);
    // Failure is INVALID_HANDLE_VALUE, not null. The context is only created, never activated, so
    // releasing it is all the cleanup needed.
    EXPECT_NE(made, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    if (made != INVALID_HANDLE_VALUE) ReleaseActCtx(made);
  }
}

}  // namespace
}  // namespace tovan
