// The small facts the program asks of the system: file times, real folders,
// a free loopback port, thread names and the user's data folders.

#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
// Declared here as this MinGW's headers lack it (its import library has it).
extern "C" __declspec(dllimport) HRESULT WINAPI GetThreadDescription(HANDLE thread, PWSTR* description);
#else
#include <pthread.h>
#endif

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"
#include "tovan/platform/file_time.hpp"
#include "tovan/platform/folder.hpp"
#include "tovan/platform/local_port.hpp"
#include "tovan/platform/paths.hpp"
#include "tovan/platform/system_root.hpp"
#include "tovan/platform/thread_name.hpp"

namespace tovan::platform {
namespace {

namespace fs = std::filesystem;
using tovan::testing::slurp;
using tovan::testing::spit;
using tovan::testing::TempDir;

// The cases share one file, so a write that changed nothing would leave the previous case's time
// in place and fail the comparison.
TEST(FileTime, SetTimesReadBackExactly) {
  TempDir dir;
  const fs::path file = dir.path / "f";
  spit(file, "x");
  // Both systems keep 100 ns steps at least; times before 1970 count down.
  const FileTime cases[] = {{1700000000, 123456700}, {0, 0}, {-31536000, 500000000}, {4102444800, 100}};
  // Exact equality can be asked because each nanosecond part is a multiple of 100. A value such as
  // 123456789 would lose its last two digits on a system with 100 ns steps.
  for (const auto& t : cases) {
    SCOPED_TRACE(t.seconds);
    ASSERT_TRUE(set_modified_time(file, t).has_value());
    auto got = modified_time(file);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, t);
  }
  // Reading a missing file must give this exact error on both systems; for writing, any error will
  // do.
  EXPECT_EQ(modified_time(dir.path / "missing").error(), OsError{kErrorFileNotFound});
  EXPECT_FALSE(set_modified_time(dir.path / "missing", {1, 0}).has_value());
}

TEST(FileTime, SettingALinkLeavesItsTarget) {
  TempDir dir;
  spit(dir.path / "target", "x");
  std::error_code ec;
  fs::create_symlink(dir.path / "target", dir.path / "link", ec);
  if (ec) GTEST_SKIP() << "this system makes no file links for this user: " << ec.message();
  // The two times differ on purpose: had the second call gone through the link, the read below
  // would give 1700000000.
  ASSERT_TRUE(set_modified_time(dir.path / "target", {1600000000, 0}).has_value());
  ASSERT_TRUE(set_modified_time(dir.path / "link", {1700000000, 0}).has_value());
  // Reading follows the link, so the target still shows its own time.
  EXPECT_EQ(modified_time(dir.path / "link").value(), (FileTime{1600000000, 0}));
}

TEST(RealFolder, WhatStandsInThePlaceIsReplacedUnlessItIsAFolder) {
  TempDir dir;
  const fs::path kept = dir.path / "kept";
  fs::create_directories(kept);
  spit(kept / "inside", "stays");
  spit(dir.path / "file", "in the way");

  // The three names stand for the three starting states: nothing there, a folder with content, and
  // a plain file in the way.
  for (const char* name : {"new", "kept", "file"}) {
    SCOPED_TRACE(name);
    auto made = make_real_folder(dir.path / name);
    ASSERT_TRUE(made.has_value()) << made.error().text();
    // symlink_status does not follow links, so a link that points to a folder would not pass here.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir.path / name)));
  }
  EXPECT_EQ(slurp(kept / "inside"), "stays");
  // Only the last part of the path is made: "no" does not exist, so the call fails instead of
  // creating it.
  EXPECT_FALSE(make_real_folder(dir.path / "no" / "parent").has_value());
}

TEST(RealFolder, ALinkToAnotherFolderGoesWithoutItsTarget) {
  TempDir dir;
  const fs::path elsewhere = dir.path / "elsewhere";
  fs::create_directories(elsewhere);
  spit(elsewhere / "theirs", "untouched");
  std::error_code ec;
  fs::create_directory_symlink(elsewhere, dir.path / "link", ec);
  if (ec) GTEST_SKIP() << "this system makes no folder links for this user: " << ec.message();
  ASSERT_TRUE(make_real_folder(dir.path / "link").has_value());
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir.path / "link")));
  // An empty folder shows that the link was replaced; through a link, "theirs" would still be
  // listed.
  EXPECT_TRUE(fs::is_empty(dir.path / "link"));
  EXPECT_EQ(slurp(elsewhere / "theirs"), "untouched");
}

TEST(LoopbackPort, TheChosenPortIsFreeToListenOn) {
  auto port = bind_free_loopback_port();
  ASSERT_TRUE(port.has_value());
  EXPECT_NE(*port, 0);
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  const asio::ip::tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), *port);
  // Opened and bound by hand because the acceptor's endpoint constructor sets reuse_address by
  // default, which could let the bind succeed on a port still in use. It also keeps the error in
  // ec instead of throwing.
  acceptor.open(at.protocol());
  asio::error_code ec;
  acceptor.bind(at, ec);
  EXPECT_FALSE(ec) << ec.message();
}

// Asks the system itself for the name, so the test does not rely on the code it checks. A failed
// call gives "?", which matches no expected name.
std::string this_thread_name() {
#ifdef _WIN32
  wchar_t* name = nullptr;
  if (FAILED(::GetThreadDescription(::GetCurrentThread(), &name))) return "?";
  // The text is copied out first because the system allocated the buffer and LocalFree releases it
  // below.
  std::string out;
  for (const wchar_t* p = name; *p != 0; ++p) out += static_cast<char>(*p);  // ASCII names only
  ::LocalFree(name);
  return out;
#else
  char name[64] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return "?";
  return name;
#endif
}

TEST(ThreadName, LongNamesAreCutToWhatTheSystemKeeps) {
  std::string seen_short, seen_long;
  // A thread of its own takes the names, so the test runner's thread keeps its own. The join comes
  // before the checks, so both strings are complete when they are read.
  std::thread([&] {
    name_this_thread("engine");
    seen_short = this_thread_name();
    name_this_thread("tovan-engine-worker-7");
    seen_long = this_thread_name();
  }).join();
  EXPECT_EQ(seen_short, "engine");
#ifdef _WIN32
  EXPECT_EQ(seen_long, "tovan-engine-worker-7");
#else
  // Linux keeps 15 characters and a terminator, so the 21 of "tovan-engine-worker-7" end after
  // "wo". The call must shorten the name itself, as pthread_setname_np refuses a longer one and
  // would leave "engine" in place.
  EXPECT_EQ(seen_long, "tovan-engine-wo");
#endif
}

#ifdef _WIN32
TEST(DataFolder, TheUsersApplicationDataAndTheMachinesProgramData) {
  // The profile's variables name the same known folders.
  auto roaming = data_folder();
  auto local = local_data_folder();
  ASSERT_TRUE(roaming.has_value() && local.has_value());
  // The user's two folders get the program's own folder name added; the machine's folder below is
  // returned bare.
  EXPECT_EQ(*roaming, fs::path(std::getenv("APPDATA")) / kAppFolderName);
  EXPECT_EQ(*local, fs::path(std::getenv("LOCALAPPDATA")) / kAppFolderName);
  // The machine's folder is the system's, whatever root the stand-ins use.
  EXPECT_EQ(program_data_folder("Z:\\elsewhere"), fs::path(std::getenv("ProgramData")));
}
#endif

}  // namespace
}  // namespace tovan::platform
