#include "config_cases.hpp"
#include "tovan/helper/controller_http.hpp"
#include "core_fixture.hpp"
#include "../support/under_wine.hpp"
#include "tovan/platform/fake_clock.hpp"
#include "tovan/platform/file_handle.hpp"
#include "tovan/platform/file_time.hpp"
#include "tovan/core/digest.hpp"

#include <fstream>

namespace tovan::helper {
namespace {

using testing::CoreWorld;
using testing::core_config;
using testing::free_port;
using testing::kNodes;
using testing::slurp;
using testing::spit;

class Launch : public ::testing::Test {
 protected:
  CoreWorld w;
  CoreLauncher core{w.folders(), w.digest};
  void TearDown() override { core.kill_core(); }
};

TEST_F(Launch, StartWritesBothFilesAndRunsTheCoreWithItsFolder) {
  int port = free_port();
  ASSERT_TRUE(core.launch_core(core_config(port), kNodes));
  EXPECT_TRUE(core.core_running());
  ASSERT_TRUE(testing::wait_for_controller(port));
  EXPECT_EQ(slurp(w.run_dir / "nodes.yaml"), kNodes);
  // As sent, but for the controller, which only the helper reaches.
  EXPECT_EQ(slurp(w.run_dir / "config.yaml"), *core_side_config(core_config(port), core.core_socket()));
  EXPECT_FALSE(std::filesystem::exists(w.run_dir / "nodes.tmp"));
  for (const auto& row : RULE_SETS)
    EXPECT_EQ(slurp(w.run_dir / "rules" / rule_set_file_name(row)), row.name);
  // The core was told its folder: its log lands there.
  EXPECT_NE(slurp(w.run_dir / "fake-core.log").find("GET /version"), std::string::npos);
}

TEST_F(Launch, SecondStartEndsTheFirstCore) {
  int first = free_port();
  ASSERT_TRUE(core.launch_core(core_config(first), kNodes));
  ASSERT_TRUE(testing::wait_for_controller(first));
  int second = free_port();
  ASSERT_TRUE(core.launch_core(core_config(second), kNodes));
  ASSERT_TRUE(testing::wait_for_controller(second));
  EXPECT_EQ(testing::version_status(first), 0);
}

TEST_F(Launch, RefusalsBeforeAnyChangeKeepTheRunningCore) {
  int port = free_port();
  ASSERT_TRUE(core.launch_core(core_config(port), kNodes));
  ASSERT_TRUE(testing::wait_for_controller(port));
  spit(w.run_dir / "config.yaml", "previous");

  CoreLauncher wrong_pin(w.folders(), std::string(64, 'a'));
  EXPECT_EQ(wrong_pin.launch_core(core_config(free_port()), kNodes).error(),
            "core binary does not match the pinned hash");
  CoreLauncher short_pin(w.folders(), "");
  EXPECT_EQ(short_pin.launch_core(core_config(free_port()), kNodes).error(),
            "core binary does not match the pinned hash");
  EXPECT_EQ(core.launch_core("{not json", kNodes).error(), "config rejected: not a JSON object");

  // Moved away, as Windows moves a running program's file but keeps it.
  std::filesystem::rename(w.core(), w.exe_dir / "moved");
  EXPECT_EQ(core.launch_core(core_config(free_port()), kNodes).error(),
            "core missing: " + platform::OsError{platform::kErrorFileNotFound}.text());
  // A replaced core is not started.
  spit(w.core(), "another program");
  EXPECT_EQ(core.launch_core(core_config(free_port()), kNodes).error(),
            "core binary does not match the pinned hash");

  EXPECT_TRUE(core.core_running());
  EXPECT_EQ(testing::version_status(port), 200);
  EXPECT_EQ(slurp(w.run_dir / "config.yaml"), "previous");
}

TEST_F(Launch, MissingRunFolderEndsTheCoreAndAsksForReinstall) {
  int port = free_port();
  ASSERT_TRUE(core.launch_core(core_config(port), kNodes));
  // The starting core may be making its socket in the folder meanwhile.
  ASSERT_TRUE(testing::eventually([&] {
    std::error_code ec;
    std::filesystem::remove_all(w.run_dir, ec);
    return !ec;
  }));
  EXPECT_EQ(core.launch_core(core_config(free_port()), kNodes).error(), "run directory missing; reinstall");
  EXPECT_FALSE(core.core_running());
  // A link in its place is no run folder either.
  if (testing::under_wine()) GTEST_SKIP() << "Wine makes no symbolic links";
  std::filesystem::create_directory_symlink(w.root.path, w.run_dir);
  EXPECT_EQ(core.launch_core(core_config(free_port()), kNodes).error(), "run directory missing; reinstall");
}

TEST_F(Launch, NodeFileFailureLeavesTheConfigurationAlone) {
  spit(w.run_dir / "config.yaml", "previous");
  std::filesystem::create_directory(w.run_dir / "nodes.yaml");  // cannot be replaced by a file
  auto r = core.launch_core(core_config(free_port()), kNodes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "write nodes.yaml: " + platform::OsError{platform::kErrorAccessDenied}.text());
  EXPECT_EQ(slurp(w.run_dir / "config.yaml"), "previous");
  EXPECT_FALSE(core.core_running());
}

TEST_F(Launch, CoreThatEndsByItselfReadsAsNotRunning) {
  int port = free_port();
  ASSERT_TRUE(core.launch_core(core_config(port), kNodes));
  ASSERT_TRUE(testing::wait_for_controller(port));
  spit(w.run_dir / "fake-core.json", R"({"die": true})");
  EXPECT_TRUE(testing::eventually([&] { return !core.core_running(); }));
  core.kill_core();
  EXPECT_FALSE(core.core_running());
}

// A helper that was killed cannot end its core; the next one finds the
// record and ends that very process, never one that got its ID since.
TEST_F(Launch, CoreRecordedByAnEarlierHelperIsEndedBeforeTheNextStart) {
  const std::filesystem::path record = w.run_dir / "core.json";
  int first = free_port();
  ASSERT_TRUE(core.launch_core(core_config(first), kNodes));
  ASSERT_TRUE(testing::wait_for_controller(first));
  auto recorded = core_record_from_text(slurp(record));
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->exe, w.core().string());
  EXPECT_EQ(*recorded, *platform::process_identity(recorded->pid));

  CoreLauncher next_helper(w.folders(), w.digest);
  int second = free_port();
  auto next_start = next_helper.launch_core(core_config(second), kNodes);
  ASSERT_TRUE(next_start) << next_start.error();
  EXPECT_TRUE(testing::eventually([&] { return !platform::process_identity(recorded->pid); }));
  ASSERT_TRUE(testing::wait_for_controller(second));
  EXPECT_NE(core_record_from_text(slurp(record))->pid, recorded->pid);
  next_helper.kill_core();
  EXPECT_FALSE(std::filesystem::exists(record));

  // A record whose ID now names another process ends nothing.
  auto bystander = platform::spawn_process(TOVAN_TEST_CHILD, {TOVAN_TEST_CHILD, "sleep", "30"});
  ASSERT_TRUE(bystander);
  ASSERT_TRUE(testing::eventually([&] {
    auto who = platform::process_identity(static_cast<std::uint32_t>(bystander->pid()));
    return who && who->exe.find("tovan-test-child") != std::string::npos;
  }));
  auto other = *platform::process_identity(static_cast<std::uint32_t>(bystander->pid()));
  for (const auto& stale : {platform::ProcessIdentity{other.pid, other.start_time, recorded->exe},
                            platform::ProcessIdentity{other.pid, other.start_time + 7, other.exe}}) {
    spit(record, core_record_text(stale));
    EXPECT_FALSE(CoreLauncher(w.folders(), w.digest).end_recorded_core());
    EXPECT_FALSE(std::filesystem::exists(record));
  }
  for (const char* damaged : {"", "{", R"({"pid":-1,"start_time":1,"exe":"x"})", R"({"pid":1,"exe":"x"})"}) {
    spit(record, damaged);
    EXPECT_FALSE(CoreLauncher(w.folders(), w.digest).end_recorded_core()) << damaged;
  }
  EXPECT_FALSE(bystander->has_exited());
  (void)bystander->terminate();
  (void)bystander->wait();
}

TEST(RuleSetCopy, OnlyNewerShippedFilesReplaceWorkingCopies) {
  CoreWorld w;
  auto shipped = [&](const char* name) { return w.exe_dir / "rules" / (std::string(name) + ".mrs"); };
  auto working = [&](const char* name) { return w.run_dir / "rules" / (std::string(name) + ".mrs"); };
  auto set_time = [](const std::filesystem::path& p, platform::FileTime t) {
    ASSERT_TRUE(platform::set_modified_time(p, t));
  };
  std::filesystem::create_directories(w.run_dir / "rules");
  std::filesystem::remove(shipped("geoip-cn"));
  // Same second, later: kept. Older: replaced, with the shipped time.
  set_time(shipped("geosite-cn"), {1700000000, 900});
  spit(working("geosite-cn"), "refreshed by the core");
  set_time(working("geosite-cn"), {1700000000, 0});
  set_time(shipped("geosite-ads"), {1700000000, 0});
  spit(working("geosite-ads"), "newer");
  set_time(working("geosite-ads"), {1800000000, 0});
  set_time(shipped("geosite-private"), {1700000005, 123456789});
  spit(working("geosite-private"), "old");
  set_time(working("geosite-private"), {1600000000, 0});

  copy_rule_sets(w.exe_dir, w.run_dir);

  EXPECT_EQ(slurp(working("geosite-cn")), "refreshed by the core");
  EXPECT_EQ(slurp(working("geosite-ads")), "newer");
  EXPECT_EQ(slurp(working("geosite-private")), "geosite-private");
  // The shipped time as the file system keeps it (Windows to 100 ns).
  EXPECT_EQ(*platform::modified_time(working("geosite-private")), *platform::modified_time(shipped("geosite-private")));
  EXPECT_EQ(platform::modified_time(working("geosite-private"))->seconds, 1700000005);
  EXPECT_FALSE(std::filesystem::exists(working("geoip-cn")));
  EXPECT_EQ(slurp(working("geosite-non-cn")), "geosite-non-cn");
  EXPECT_FALSE(std::filesystem::exists(w.run_dir / "rules" / "geosite-private.mrs.new"));
}

// The run folder's sub-folders are the helper's own: a link placed there is
// replaced by a real folder, and a link in place of a working copy is
// replaced by the copy, so nothing is written outside the run folder.
TEST_F(Launch, LinksInTheRunFolderAreReplacedNeverFollowed) {
  namespace fs = std::filesystem;
  const fs::path outside = w.root.path / "outside";
  fs::create_directories(outside);
  spit(outside / "victim", "keep");
  if (testing::under_wine()) GTEST_SKIP() << "Wine makes no symbolic links";
  fs::create_directory_symlink(outside, w.run_dir / "rules");

  int port = free_port();
  ASSERT_TRUE(core.launch_core(core_config(port), kNodes));
  EXPECT_FALSE(fs::is_symlink(w.run_dir / "rules"));
  EXPECT_TRUE(fs::is_directory(w.run_dir / "rules"));
  for (const auto& row : RULE_SETS)
    EXPECT_EQ(slurp(w.run_dir / "rules" / rule_set_file_name(row)), row.name);
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  core.kill_core();

  const fs::path copy = w.run_dir / "rules" / rule_set_file_name(RULE_SETS[0]);
  fs::remove(copy);
  fs::create_symlink(outside / "victim", copy);
  ASSERT_TRUE(platform::set_modified_time(outside / "victim", {1, 0}));  // older than the shipped file
  copy_rule_sets(w.exe_dir, w.run_dir);
  EXPECT_FALSE(fs::is_symlink(copy));
  EXPECT_EQ(slurp(outside / "victim"), "keep");
}

TEST(CoreDigest, LowercaseHexOfTheWholeFile) {
  testing::TempDir root;
  spit(root.path / "f", "abc");
  EXPECT_EQ(*sha256_file_hex(root.path / "f"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string big(200000, 'x');  // several read blocks
  spit(root.path / "g", big);
  EXPECT_EQ(sha256_file_hex(root.path / "g")->size(), 64u);
  EXPECT_EQ(sha256_file_hex(root.path / "none").error().code, platform::kErrorFileNotFound);
}

// The digest is remembered per version of the file: every other version is
// hashed again. Two writes in one clock tick may leave the same identity, so
// a file changed just now is hashed again too.
TEST(CoreDigest, EveryOtherVersionOfTheFileIsHashedAgain) {
  using namespace std::chrono_literals;
  testing::TempDir root;
  const auto f = root.path / "tovan-core";
  platform::VirtualTime clock;
  CoreDigest digest(clock);
  std::chrono::seconds since_change{0};
  auto of = [&]() -> std::string {
    auto file = platform::open_for_reading(f);
    if (!file) return "unreadable";
    clock.set_wall(platform::file_identity(*file)->changed + since_change);
    auto d = digest.of(*file);
    return d ? *d : "failed";
  };
  auto rewrite_in_place = [&](const std::string& text) {
    std::fstream in_place(f, std::ios::in | std::ios::out | std::ios::binary);
    in_place << text;
  };

  since_change = 1h;  // every version below is remembered
  spit(f, "abc");
  EXPECT_EQ(of(), digest_hex("abc"));
  EXPECT_EQ(of(), digest_hex("abc"));
  rewrite_in_place("abd");
  ASSERT_TRUE(platform::set_modified_time(f, {1, 0}));  // the same length, the write time set back
  EXPECT_EQ(of(), digest_hex("abd"));
  spit(root.path / "new", "abc");
  std::filesystem::rename(root.path / "new", f);  // another file in its place
  EXPECT_EQ(of(), digest_hex("abc"));
  spit(f, "abcd");
  EXPECT_EQ(of(), digest_hex("abcd"));

  since_change = 0s;  // nothing is remembered yet
  spit(f, "abc");
  EXPECT_EQ(of(), digest_hex("abc"));
  const auto written = platform::modified_time(f);
  ASSERT_TRUE(written);
  rewrite_in_place("abd");
  ASSERT_TRUE(platform::set_modified_time(f, *written));
  EXPECT_EQ(of(), digest_hex("abd"));

  std::filesystem::remove(f);
  EXPECT_EQ(of(), "unreadable");
}

TEST(CoreConfigCheck, KeepsTheCoreToThisMachineAndTheRunFolder) {
  auto base = nlohmann::json::parse(testing::core_config(9090));
  for (const auto& c : testing::config_check_cases()) {
    nlohmann::json j = base;
    c.change(j);
    auto r = check_core_config(j.dump());
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.what << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), std::string("config rejected: ") + c.error) << c.what;
    }
  }
  EXPECT_EQ(check_core_config("[1]").error(), "config rejected: not a JSON object");
}

// What the configuration builder writes must pass the helper's allow-list.
TEST(CoreConfig, BuiltConfigurationsAreAccepted) {
  for (const char* name : {"no-options.json", "every-option.json"}) {
    auto r = check_core_config(slurp(std::string(TOVAN_TEST_DATA) + "/config/" + name));
    EXPECT_TRUE(r) << name << ": " << r.error();
  }
}

// A YAML reader that keeps the first of two equal keys would see another
// configuration than the one checked, so a repeat is refused at any depth.
TEST(CoreConfig, RepeatedKeysAreRefusedAtAnyDepth) {
  const std::string tail = R"("secret":"s","proxy-providers":{"tovan":{"type":"file","path":"./nodes.yaml"}}})";
  for (const auto& c : testing::repeated_key_cases())
    EXPECT_EQ(check_core_config(c.text).error(), std::string("config rejected: repeated key ") + c.key) << c.text;
  EXPECT_TRUE(check_core_config(R"({"external-controller":"127.0.0.1:1",)" + tail));
}

// The core matches the nested keys it checks in any case (the twins in
// another case are rows of the shared table); other keys of the same length
// stay the core's business.
TEST(CoreConfig, OnlyCheckedKeysAreMatchedInAnyCase) {
  auto base = nlohmann::json::parse(testing::core_config(9090));
  using J = nlohmann::json;
  J j = base;
  j["proxy-providers"]["tovan"]["type"] = "file";
  j["dns"] = {{"enable", true}, {"listen", "127.0.0.1:53"}};
  EXPECT_TRUE(check_core_config(j.dump()));
}

}  // namespace
}  // namespace tovan::helper
