/*
 * Checks how the program puts its loopback address into the user's internet settings and later
 * gives the user's own values back. A set first saves the user's three values, in memory and, once
 * keep_saved_in has named a file, on disk; then it writes ours and notifies. A restore puts the
 * saved values back where ours still stand and lets the copy go only when all of them are back.
 * With no usable copy it just switches off a proxy it recognises as ours. A second
 * RegistrySystemProxy over the same registry plays the program's next run, which knows only what
 * the registry and the file hold.
 */
#include "tovan/platform/system_proxy.hpp"

#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../support/failing_registry.hpp"
#include "../support/recording_log.hpp"
#include "../support/temp_dir.hpp"
#include "../support/under_wine.hpp"
#include "tovan/core/json.hpp"
#include "tovan/platform/registry_values.hpp"
#include "tovan/platform/sddl.hpp"
#include "tovan/platform/sid.hpp"

namespace tovan::platform {
namespace {

using testing::FailingRegistry;

const Hive kProxyUser = Hive::CurrentUser;
// A std::string, so that it can be joined into the names of failing calls, such as "open " + kKey.
const std::string kKey(kInternetSettingsKey);

// One user's settings with the proxy under test on top. The helpers go to reg.inner, past the
// recording and the planned failures, so writes() lists only what the proxy itself did.
struct ProxyWorld {
  FailingRegistry reg;
  CountingProxyNotifier notifier;
  // Must stay below reg and notifier: members are built in the order they are declared, and the
  // proxy is given both.
  RegistrySystemProxy proxy{reg, notifier};

  // The settings key has to exist beforehand, since a set opens it and does not create it.
  ProxyWorld() { EXPECT_TRUE(reg.inner.create_key(kProxyUser, kKey)); }
  void put(std::string_view name, RegValue v) { ASSERT_TRUE(reg.inner.set_value(kProxyUser, kKey, name, v)); }
  void put_text(std::string_view name, std::string_view t) { put(name, text_value(t)); }
  // A value that is absent and one that cannot be read both come back as nullopt.
  std::optional<RegValue> get(std::string_view name) {
    auto v = reg.inner.get_value(kProxyUser, kKey, name);
    return v ? std::optional(*v) : std::nullopt;
  }
  // Also nullopt when the value is there but does not read as text.
  std::optional<std::string> text(std::string_view name) {
    auto v = get(name);
    if (!v) return std::nullopt;
    auto t = registry_text(*v);
    return t ? std::optional(*t) : std::nullopt;
  }
};

TEST(SystemProxy, SetWritesTheThreeValuesAndNotifies) {
  ProxyWorld w;
  ASSERT_TRUE(w.proxy.set_system_proxy(17890));
  EXPECT_EQ(w.text("ProxyServer"), "127.0.0.1:17890");
  EXPECT_EQ(w.text("ProxyOverride"),
            "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.2*;172.30.*;172.31.*;"
            "192.168.*;<local>");
  // The length guards the whole list against a slip in any entry. "172.2*" covers 172.20 to 172.29
  // in one entry, which is why only 16 to 19, 30 and 31 are spelled out.
  EXPECT_EQ(kProxyBypassList.size(), 99u);
  EXPECT_EQ(w.get("ProxyEnable"), number_value(1));
  // The order matters: the switch comes last, so it is turned on only when the address and the
  // bypass list are already in place.
  EXPECT_EQ(w.reg.writes(), (std::vector<std::string>{"set ProxyServer", "set ProxyOverride",
                                                      "set ProxyEnable"}));
  EXPECT_EQ(w.notifier.count(), 1);
  EXPECT_EQ(w.proxy.system_proxy_is_ours(17890), ProxyOwnership::Ours);
}

TEST(SystemProxy, SetSetRestoreBringsBackTheUsersOwnValues) {
  ProxyWorld w;
  w.put_text("ProxyServer", "corp-proxy:3128");
  w.put_text("ProxyOverride", "*.corp");
  w.put("ProxyEnable", number_value(1));
  ASSERT_TRUE(w.proxy.set_system_proxy(17890));
  ASSERT_TRUE(w.proxy.set_system_proxy(17890));
  w.proxy.restore_system_proxy();
  EXPECT_EQ(w.text("ProxyServer"), "corp-proxy:3128");
  EXPECT_EQ(w.text("ProxyOverride"), "*.corp");
  EXPECT_EQ(w.get("ProxyEnable"), number_value(1));
  EXPECT_EQ(w.proxy.saved(), std::nullopt);
  // One notification for each of the two sets and one for the restore.
  EXPECT_EQ(w.notifier.count(), 3);
}

// What the user set while ours was in place is theirs: only the values
// still ours get the saved ones back, and a kept value is logged once.
TEST(SystemProxy, RestoreKeepsWhatTheUserChangedMeanwhile) {
  struct Case {
    const char* name;
    std::optional<std::string> server;  // set by the user meanwhile
    std::optional<std::string> bypass;
    std::string want_server;
    std::string want_bypass;
    std::uint32_t want_enable;
    bool logged;
  };
  const std::string ours_bypass(kProxyBypassList);
  // The switch follows the server. With the server changed meanwhile, the switch stays 1, as the
  // saved 0 would turn off the proxy the user just chose. A changed bypass list alone does not
  // hold it back, so the 0 returns. Server and bypass are judged separately.
  const Case cases[] = {
      {"nothing changed", std::nullopt, std::nullopt, "10.0.0.5:3128", "*.corp", 0, false},
      {"server changed", "10.9.9.9:8888", std::nullopt, "10.9.9.9:8888", "*.corp", 1, true},
      {"bypass changed", std::nullopt, "*.mine", "10.0.0.5:3128", "*.mine", 0, true},
      {"both changed", "10.9.9.9:8888", "*.mine", "10.9.9.9:8888", "*.mine", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyWorld w;
    testing::RecordingLog log;
    testing::TempDir dir;
    // The file has to be named before the set, because the set is what writes the copy.
    w.proxy.keep_saved_in(dir.path / "proxy.json", log);
    w.put_text("ProxyServer", "10.0.0.5:3128");
    w.put_text("ProxyOverride", "*.corp");
    w.put("ProxyEnable", number_value(0));
    ASSERT_TRUE(w.proxy.set_system_proxy(17890));
    if (c.server) w.put_text("ProxyServer", *c.server);
    if (c.bypass) w.put_text("ProxyOverride", *c.bypass);
    w.proxy.restore_system_proxy();
    EXPECT_EQ(w.text("ProxyServer"), c.want_server);
    EXPECT_EQ(w.text("ProxyOverride"), c.want_bypass);
    EXPECT_EQ(w.get("ProxyEnable"), number_value(c.want_enable));
    EXPECT_EQ(w.proxy.saved(), std::nullopt);
    // The copy goes even when some values were kept: what the user changed is settled and needs no
    // later restore.
    EXPECT_FALSE(std::filesystem::exists(dir.path / "proxy.json"));
    // One line for the whole restore, also in the case where both values were changed.
    EXPECT_EQ(log.lines(), c.logged ? std::vector<std::string>{"INFO proxy_changed_by_user"}
                                    : std::vector<std::string>{});
  }
}

// The saved copy is on disk while ours is set, so a run that ends without
// restoring (killed) leaves it for the next start's restore.
TEST(SystemProxy, TheSavedCopyOutlivesACrash) {
  testing::TempDir dir;
  const auto file = dir.path / "proxy.json";
  ProxyWorld w;
  testing::RecordingLog log;
  w.proxy.keep_saved_in(file, log);
  w.put_text("ProxyServer", "proxy.corp.example:8080");
  w.put_text("ProxyOverride", "*.corp.example;<local>");
  w.put("ProxyEnable", number_value(1));
  ASSERT_TRUE(w.proxy.set_system_proxy(17890));
  const SavedProxySettings users{"proxy.corp.example:8080", "*.corp.example;<local>", 1};
  ASSERT_TRUE(std::filesystem::exists(file));
#ifndef _WIN32
  // Only the owner may read or write the copy.
  EXPECT_EQ(testing::mode_of(file), 0600u);
#endif
  EXPECT_EQ(json::read_text<SavedProxySettings>(testing::slurp(file)), users);
  ASSERT_TRUE(w.proxy.set_system_proxy(17890));  // a second set keeps the user's copy
  EXPECT_EQ(json::read_text<SavedProxySettings>(testing::slurp(file)), users);

  // The next run: nothing in memory, our leftover in the registry.
  RegistrySystemProxy next(w.reg, w.notifier);
  next.keep_saved_in(file, log);
  next.restore_system_proxy();
  EXPECT_EQ(w.text("ProxyServer"), "proxy.corp.example:8080");
  EXPECT_EQ(w.text("ProxyOverride"), "*.corp.example;<local>");
  EXPECT_EQ(w.get("ProxyEnable"), number_value(1));
  EXPECT_FALSE(std::filesystem::exists(file));
  // Finding a copy left by an earlier run is a normal start and logs nothing.
  EXPECT_TRUE(log.lines().empty());

  // Without the file, the old way: our leftover is switched off, no more.
  ASSERT_TRUE(next.set_system_proxy(17890));
  RegistrySystemProxy third(w.reg, w.notifier);
  // No file exists under this name, so neither memory nor disk holds a copy and only the address
  // in the registry shows that the proxy is ours.
  third.keep_saved_in(dir.path / "other.json", log);
  third.restore_system_proxy();
  EXPECT_EQ(w.text("ProxyServer"), "127.0.0.1:17890");
  EXPECT_EQ(w.get("ProxyEnable"), number_value(0));
}

TEST(SystemProxy, AnUnreadableSavedCopyIsDroppedAndTheLeftoverSwitchedOff) {
  // A text where the number belongs, or an array where the object belongs, is valid JSON but no
  // saved copy; it must end the same way as broken JSON.
  for (const std::string bytes : {"", "{", R"({"proxy_enable":"1"})", "[]"}) {
    SCOPED_TRACE(bytes);
    testing::TempDir dir;
    const auto file = dir.path / "proxy.json";
    testing::spit(file, bytes);
    ProxyWorld w;
    testing::RecordingLog log;
    w.proxy.keep_saved_in(file, log);
    w.put_text("ProxyServer", "127.0.0.1:17890");
    w.put("ProxyEnable", number_value(1));
    w.proxy.restore_system_proxy();
    // With the copy dropped, the restore falls back to recognising our address. It clears the
    // switch and leaves the server text, as there is nothing to replace it with.
    EXPECT_EQ(w.get("ProxyEnable"), number_value(0));
    EXPECT_EQ(w.text("ProxyServer"), "127.0.0.1:17890");
    // The bad file is removed too, or each later start would meet it and log the error again.
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR system proxy: saved settings unreadable"});
  }
}

// A copy on disk that is not the user's own file could hold another user's
// proxy: it is dropped with a log line and never applied; the leftover of
// ours is switched off as when nothing was saved.
TEST(SystemProxy, ASavedCopyThatIsNotTheUsersOwnIsNotApplied) {
  // The content is a valid copy, so only the state of the file itself can be the reason it is
  // refused.
  const std::string planted = json::to_compact(SavedProxySettings{"evil.example:8080", "<local>", 1});
  struct Case {
    const char* what;
    // Makes `file` the copy; an empty text when it can be made, else why not.
    std::function<std::string(const std::filesystem::path& file, const std::filesystem::path& dir)> plant;
  };
  // Builds a plant function that writes the copy and then gives it the described permissions, with
  // the current user's SID in place of {}. The pointer sddl is captured by value because the
  // parameter is gone when the function runs; planted outlives the cases and is captured by
  // reference.
  auto with_security = [&](const char* sddl) {
    return [&planted, sddl](const std::filesystem::path& file, const std::filesystem::path&) -> std::string {
      testing::spit(file, planted);
      // fmt::runtime is needed because the pattern is a parameter, and fmt checks plain format
      // strings at compile time.
      const std::string text = fmt::format(fmt::runtime(sddl), current_user_sid());
      auto sd = parse_sddl(text);
      if (!sd) return "unreadable descriptor " + text;
      if (auto applied = apply_security_to_path(file, *sd, false); !applied)
        return "the system refused the descriptor: " + applied.error().text();
      return {};
    };
  };
  std::vector<Case> cases = {
      {"a link to a copy elsewhere",
       [&](const std::filesystem::path& file, const std::filesystem::path& dir) -> std::string {
         testing::spit(dir / "elsewhere.json", planted);
         std::error_code ec;
         std::filesystem::create_symlink(dir / "elsewhere.json", file, ec);
         return ec ? "no links here: " + ec.message() : std::string();
       }},
      {"a folder", [](const std::filesystem::path& file, const std::filesystem::path&) {
         // A folder can never be read as a copy, yet it must be cleared away as well, or it would
         // block the place where the next copy is saved.
         std::filesystem::create_directory(file);
         return std::string();
       }},
      {"writable by everyone", with_security("D:P(A;;FA;;;{})(A;;FA;;;WD)")},
#ifdef _WIN32
      {"owned by the users group",
       [&](const std::filesystem::path& file, const std::filesystem::path& dir) -> std::string {
         // Wine takes a file's owner from its Unix owner and keeps no other.
         if (testing::under_wine()) return "Wine keeps the owner a file has on the host";
         // O:BU makes the built-in Users group the owner while the access list names only the
         // current user, so the owner alone is what is wrong.
         return with_security("O:BUD:P(A;;FA;;;{})")(file, dir);
       }},
#else
      {"writable by the group",
       [&](const std::filesystem::path& file, const std::filesystem::path&) {
         // Mode 0620 adds nothing but write access for the group, and that must be enough for a
         // refusal.
         testing::spit(file, planted);
         ::chmod(file.c_str(), 0620);
         return std::string();
       }},
      {"owned by another user",
       [&](const std::filesystem::path& file, const std::filesystem::path&) -> std::string {
         if (::geteuid() != 0) return "only root can give a file away";
         // With mode 0600 the permissions are in order, so the foreign owner is the only reason
         // left.
         testing::spit(file, planted);
         ::chmod(file.c_str(), 0600);
         return ::chown(file.c_str(), 65534, 65534) == 0 ? std::string() : "chown refused";
       }},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const auto file = dir.path / "proxy.json";
    // Skips this case alone and prints why; GTEST_SKIP would end the whole test and lose the cases
    // after it.
    if (const std::string why = c.plant(file, dir.path); !why.empty()) {
      std::cout << "[ SKIPPED ] " << c.what << ": " << why << "\n";
      continue;
    }
    ProxyWorld w;
    testing::RecordingLog log;
    w.proxy.keep_saved_in(file, log);
    w.put_text("ProxyServer", "127.0.0.1:17890");
    w.put("ProxyEnable", number_value(1));
    w.proxy.restore_system_proxy();
    EXPECT_EQ(w.text("ProxyServer"), "127.0.0.1:17890");
    EXPECT_EQ(w.get("ProxyEnable"), number_value(0));
    // The planted copy holds "<local>" here, so a value would show that part of it had been
    // applied.
    EXPECT_EQ(w.get("ProxyOverride"), std::nullopt);
    // symlink_status looks at the link itself. A plain exists would follow it and call a dangling
    // link gone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file)));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR system proxy: saved settings dropped: not the user's own file"});
    if (std::filesystem::exists(dir.path / "elsewhere.json")) {
      // Dropping the copy removes the link and must not reach the file it points to.
      EXPECT_EQ(testing::slurp(dir.path / "elsewhere.json"), planted);
    }
  }
}

// The run may end, or a write fail, after any of the restore's writes, at a
// quit (the copy in memory) or at the next start (the copy on disk): the
// copy stays until every value is back, and a later restore completes.
TEST(SystemProxy, AnEndBetweenTheRestoresStepsLosesNothing) {
  for (const bool at_start : {false, true}) {
    // landed is how many of the restore's three writes succeed: 0 means none of them, 3 a complete
    // restore.
    for (std::size_t landed = 0; landed <= 3; ++landed) {
      SCOPED_TRACE(fmt::format("{}, {} writes landed", at_start ? "at start" : "at quit", landed));
      testing::TempDir dir;
      const auto file = dir.path / "proxy.json";
      testing::RecordingLog log;
      ProxyWorld w;
      w.proxy.keep_saved_in(file, log);
      w.put_text("ProxyServer", "corp-proxy:3128");
      w.put_text("ProxyOverride", "*.corp");
      w.put("ProxyEnable", number_value(0));
      ASSERT_TRUE(w.proxy.set_system_proxy(17890));

      // Clears the set's own writes from the record, so the count below is the restore's alone.
      w.reg.clear_writes();
      w.reg.fail_writes_after(landed);
      // Has no copy in memory and must read the file, as at a start; w.proxy still holds its copy
      // from the set, as at a quit.
      RegistrySystemProxy started(w.reg, w.notifier);
      started.keep_saved_in(file, log);
      (at_start ? started : w.proxy).restore_system_proxy();
      // All three writes are tried even after one fails, so a single refused value does not hold
      // back the others.
      EXPECT_EQ(w.reg.writes().size(), 3u);
      // After 0, 1 or 2 landed writes the file must still be there; only the third lets it go.
      EXPECT_EQ(std::filesystem::exists(file), landed < 3);

      w.reg.fail_writes_after(std::nullopt);
      RegistrySystemProxy next(w.reg, w.notifier);
      next.keep_saved_in(file, log);
      // Has to cope with a half-restored registry. After two landed writes the switch and the
      // server are the user's again and only the bypass list is ours. After three there is no copy
      // left, and the user's server must be left alone.
      next.restore_system_proxy();
      EXPECT_EQ(w.text("ProxyServer"), "corp-proxy:3128");
      EXPECT_EQ(w.text("ProxyOverride"), "*.corp");
      EXPECT_EQ(w.get("ProxyEnable"), number_value(0));
      EXPECT_FALSE(std::filesystem::exists(file));
      // Values that an earlier restore already put back must not be taken for changes by the user,
      // which would log proxy_changed_by_user.
      EXPECT_EQ(log.lines(), std::vector<std::string>{});
    }
  }
}

// Our own address is never kept as the user's: not by a set that comes
// before the start's restore, nor after that restore could not open the
// key, nor from a copy that holds it; a later restore never puts it back on.
TEST(SystemProxy, OurOwnAddressNeverComesBackAsTheUsers) {
  const SavedProxySettings users{"corp-proxy:3128", "*.corp", 1};
  // What a copy would look like if our own settings had been saved as the user's.
  const SavedProxySettings ours_as_users{"127.0.0.1:17890", std::string(kProxyBypassList), 1};
  struct Case {
    const char* what;
    std::optional<SavedProxySettings> on_disk;  // the copy an earlier run left
    bool start_restore_fails;                   // the key could not be opened then
    bool set_first;                             // a set before the next restore
    std::optional<std::string> want_server;
    std::uint32_t want_enable;
  };
  // Where a real copy exists, the set must keep it rather than save what the registry holds, and
  // corp-proxy:3128 returns. Where the user's values are unknown, the server counts as absent and
  // the switch as 0, so the restore deletes our address instead of leaving it in place.
  const Case cases[] = {
      {"a set before the start's restore", users, false, true, "corp-proxy:3128", 1},
      {"a set after the start's restore failed", users, true, true, "corp-proxy:3128", 1},
      {"a set with the copy lost", std::nullopt, false, true, std::nullopt, 0},
      {"a copy that holds our address", ours_as_users, false, false, std::nullopt, 0},
      {"a set after a copy that holds our address", ours_as_users, false, true, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const auto file = dir.path / "proxy.json";
    if (c.on_disk) testing::spit(file, json::to_compact(*c.on_disk));
    ProxyWorld w;  // ours left set by a run that ended without its restore
    w.put_text("ProxyServer", "127.0.0.1:17890");
    w.put_text("ProxyOverride", kProxyBypassList);
    w.put("ProxyEnable", number_value(1));
    testing::RecordingLog log;
    w.proxy.keep_saved_in(file, log);
    if (c.start_restore_fails) {
      w.reg.fail("open " + kKey, kErrorAccessDenied);
      // This restore cannot open the key, so it must leave the file for the set and the restore
      // that follow.
      w.proxy.restore_system_proxy();
      w.reg.clear("open " + kKey);
    }
    if (c.set_first) {
      ASSERT_TRUE(w.proxy.set_system_proxy(17890));
      ASSERT_TRUE(w.proxy.saved());
      // Checked in memory and on disk, since the next restore may start from either.
      EXPECT_NE(w.proxy.saved()->proxy_server, "127.0.0.1:17890");
      EXPECT_NE(json::read_text<SavedProxySettings>(testing::slurp(file))->proxy_server, "127.0.0.1:17890");
    }
    w.proxy.restore_system_proxy();  // at the start, or at the quit after the set
    EXPECT_EQ(w.text("ProxyServer"), c.want_server);
    EXPECT_EQ(w.get("ProxyEnable"), number_value(c.want_enable));
    // The list is either the user's "*.corp" or gone, depending on the case; ours must not remain.
    EXPECT_NE(w.text("ProxyOverride"), std::string(kProxyBypassList));
    EXPECT_EQ(w.proxy.system_proxy_is_ours(17890), ProxyOwnership::NotOurs);
    EXPECT_FALSE(std::filesystem::exists(file));
  }
}

TEST(SystemProxy, RestoreForAUserWithNoValuesDeletesOursAndSwitchesOff) {
  ProxyWorld w;
  w.put("ProxyEnable", text_value("1"));  // not a number: saved as 0
  ASSERT_TRUE(w.proxy.set_system_proxy(17890));
  // Absent values are saved as absent, not as empty text, so that the restore can tell deleting
  // from writing.
  EXPECT_EQ(w.proxy.saved(), (SavedProxySettings{std::nullopt, std::nullopt, 0}));
  w.proxy.restore_system_proxy();
  EXPECT_EQ(w.get("ProxyServer"), std::nullopt);
  EXPECT_EQ(w.get("ProxyOverride"), std::nullopt);
  // Unlike the two texts, the switch is written as 0 and not deleted, although the user had no
  // number there.
  EXPECT_EQ(w.get("ProxyEnable"), number_value(0));
}

TEST(SystemProxy, RestoreWithNothingSavedSwitchesOffOnlyOurOwnPort) {
  struct Case {
    std::optional<std::string> server;
    bool switched_off;
  };
  // Blanks around the address are ignored when it is recognised. Both the host and the port must
  // match, or a proxy of the user's own would be turned off.
  const Case cases[] = {
      {"127.0.0.1:17890", true},
      {" 127.0.0.1:17890\t", true},
      {"127.0.0.1:8080", false},  // another program's local proxy stays
      {"10.0.0.1:8080", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server.value_or("<none>"));
    ProxyWorld w;
    w.put("ProxyEnable", number_value(1));
    if (c.server) w.put_text("ProxyServer", *c.server);
    // No set came before and no port is passed, so the restore has to know our port by itself.
    w.proxy.restore_system_proxy();
    EXPECT_EQ(w.get("ProxyEnable"), number_value(c.switched_off ? 0 : 1));
    // The server text stays exactly as it was, blanks included; only the switch may change.
    EXPECT_EQ(w.text("ProxyServer"), c.server);
    // A restore notifies once even when it found nothing to change.
    EXPECT_EQ(w.notifier.count(), 1);
  }
}

TEST(SystemProxy, AFailedWriteStopsTheSetAndKeepsTheSavedValues) {
  const std::string names[] = {"ProxyServer", "ProxyOverride", "ProxyEnable"};
  for (std::size_t failing = 0; failing < 3; ++failing) {
    SCOPED_TRACE(names[failing]);
    ProxyWorld w;
    w.put_text("ProxyServer", "corp-proxy:3128");
    w.put_text("ProxyOverride", "*.corp");
    w.put("ProxyEnable", number_value(1));
    w.reg.fail("set " + names[failing], kErrorAccessDenied);
    auto r = w.proxy.set_system_proxy(17890);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), OsError{kErrorAccessDenied}.text());
    // The expected writes end with the one that failed. For failing = 1 they are "set ProxyServer"
    // and "set ProxyOverride", and the switch is never tried.
    std::vector<std::string> tried(names, names + failing + 1);
    for (auto& t : tried) t = "set " + t;
    EXPECT_EQ(w.reg.writes(), tried);
    // Other programs are told only about a complete set.
    EXPECT_EQ(w.notifier.count(), 0);
    // The list is written second: a failure at the server or at the list leaves the user's, and
    // only a failure at the switch finds ours in place.
    EXPECT_EQ(w.text("ProxyOverride"), failing <= 1 ? "*.corp" : std::string(kProxyBypassList));
    EXPECT_EQ(w.get("ProxyEnable"), number_value(1));
    // The values are saved before the first write, so even a set that fails at once leaves a copy
    // to restore from.
    ASSERT_TRUE(w.proxy.saved());

    // A later restore still finds the user's values.
    w.reg.clear("set " + names[failing]);
    w.proxy.restore_system_proxy();
    EXPECT_EQ(w.text("ProxyServer"), "corp-proxy:3128");
    EXPECT_EQ(w.text("ProxyOverride"), "*.corp");
    EXPECT_EQ(w.get("ProxyEnable"), number_value(1));
  }
}

TEST(SystemProxy, FailedWritesWhileRestoringAreSkippedAndTheRestStillRuns) {
  ProxyWorld w;
  w.put_text("ProxyServer", "corp-proxy:3128");
  ASSERT_TRUE(w.proxy.set_system_proxy(17890));
  w.reg.fail("set ProxyEnable", kErrorAccessDenied);
  w.reg.clear_writes();
  w.proxy.restore_system_proxy();
  // A restore writes the switch first, the reverse of a set. The user had no bypass list, so that
  // value is deleted rather than written.
  EXPECT_EQ(w.reg.writes(), (std::vector<std::string>{"set ProxyEnable", "set ProxyServer",
                                                      "delete ProxyOverride"}));
  EXPECT_EQ(w.text("ProxyServer"), "corp-proxy:3128");
  // One for the set and one for the restore, which notifies although a write failed.
  EXPECT_EQ(w.notifier.count(), 2);
  // The copy stays until every value is back: the next restore puts back
  // the switch that went with the server, then lets the copy go.
  ASSERT_TRUE(w.proxy.saved());
  w.reg.clear("set ProxyEnable");
  w.proxy.restore_system_proxy();
  // The server was already the user's before this second restore. The switch must still be put
  // back to the saved 0, not kept as if the user had changed the server.
  EXPECT_EQ(w.get("ProxyEnable"), number_value(0));
  EXPECT_EQ(w.text("ProxyServer"), "corp-proxy:3128");
  EXPECT_EQ(w.proxy.saved(), std::nullopt);
}

TEST(SystemProxy, AnUnreadableKeyChangesNothing) {
  ProxyWorld w;
  w.put_text("ProxyServer", "corp-proxy:3128");
  ASSERT_TRUE(w.proxy.set_system_proxy(17890));
  // The first set went through, so a saved copy exists; from here on the key cannot be opened.
  w.reg.fail("open " + kKey, kErrorAccessDenied);
  w.reg.clear_writes();

  auto r = w.proxy.set_system_proxy(17890);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), OsError{kErrorAccessDenied}.text());
  w.proxy.restore_system_proxy();  // keeps the saved copy for a later call
  // Unreadable is an answer of its own: a key that cannot be opened does not show whether the
  // proxy is ours.
  EXPECT_EQ(w.proxy.system_proxy_is_ours(17890), ProxyOwnership::Unreadable);
  EXPECT_TRUE(w.reg.writes().empty());
  // The single notification is from the first set; neither the failed set nor the failed restore
  // adds one.
  EXPECT_EQ(w.notifier.count(), 1);

  w.reg.clear("open " + kKey);
  w.proxy.restore_system_proxy();
  // The user's server returns only if the failed calls left the saved copy alone.
  EXPECT_EQ(w.text("ProxyServer"), "corp-proxy:3128");
}

TEST(SystemProxy, SetWithoutTheKeyFailsAndSavesNothing) {
  // Built by hand because ProxyWorld would create the key.
  FailingRegistry reg;
  CountingProxyNotifier notifier;
  RegistrySystemProxy proxy(reg, notifier);
  auto r = proxy.set_system_proxy(17890);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), OsError{kErrorFileNotFound}.text());
  EXPECT_EQ(proxy.saved(), std::nullopt);
  EXPECT_TRUE(reg.writes().empty());  // the key is opened, never created
}

TEST(SystemProxy, OwnershipTable) {
  struct Case {
    std::optional<RegValue> enable;
    std::optional<std::string> server;
    ProxyOwnership want;
  };
  // Ours needs the switch to be exactly the number 1 and the server, without the blanks around it,
  // to be exactly our address. A text "1", a 2 or a number cut to three bytes does not count as
  // on. Type 5 is the big-endian number, so the bytes 0 0 0 1 read as 1. A longer server text that
  // only begins with our address is not ours.
  const Case cases[] = {
      {number_value(1), "127.0.0.1:17890", ProxyOwnership::Ours},
      {number_value(1), " 127.0.0.1:17890 ", ProxyOwnership::Ours},
      {number_value(1), "\t127.0.0.1:17890\r\n", ProxyOwnership::Ours},
      {number_value(1), "127.0.0.1:17891", ProxyOwnership::NotOurs},
      {number_value(2), "127.0.0.1:17890", ProxyOwnership::NotOurs},
      {number_value(0), "127.0.0.1:17890", ProxyOwnership::NotOurs},
      {std::nullopt, "127.0.0.1:17890", ProxyOwnership::NotOurs},
      {text_value("1"), "127.0.0.1:17890", ProxyOwnership::NotOurs},
      {RegValue{kRegDword, std::string("\x01\0\0", 3)}, "127.0.0.1:17890", ProxyOwnership::NotOurs},
      {RegValue{5, std::string("\0\0\0\x01", 4)}, "127.0.0.1:17890", ProxyOwnership::Ours},
      {number_value(1), std::nullopt, ProxyOwnership::NotOurs},
      {number_value(1), "127.0.0.1:17890;https=1.2.3.4:80", ProxyOwnership::NotOurs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server.value_or("<none>"));
    ProxyWorld w;
    if (c.enable) w.put("ProxyEnable", *c.enable);
    if (c.server) w.put_text("ProxyServer", *c.server);
    EXPECT_EQ(w.proxy.system_proxy_is_ours(17890), c.want);
  }
}

// The system's registry, in a place of the test's own: it holds the values
// across objects, as the user's hive does across runs.
#ifdef _WIN32
struct SystemHive {
  std::string base = "Software\\TovanTest\\" + std::to_string(std::random_device{}());
  // Every user profile has the settings key; nothing else is there yet.
  SystemHive() { EXPECT_TRUE(WinRegistry(base).create_key(Hive::CurrentUser, kInternetSettingsKey)); }
  // Uses a WinRegistry without the base, because the base folder itself has to be deleted and not
  // just what lies in it.
  ~SystemHive() { (void)WinRegistry().delete_tree(Hive::CurrentUser, base); }
  // Each call gives a new object over the same place, so a value read through a second one must
  // have reached the store.
  std::unique_ptr<Registry> open() const { return std::make_unique<WinRegistry>(base); }
};
#else
// Creates no settings key up front, so AFreshUserProfileTakesTheProxy starts with an empty folder.
struct SystemHive {
  testing::TempDir root;
  std::unique_ptr<Registry> open() const { return std::make_unique<FileRegistry>(root.path); }
};
#endif

TEST(SystemProxy, AfterACrashTheNextRunSwitchesOffTheLeftOverProxy) {
  SystemHive hive;
  auto opened = hive.open();
  Registry& reg = *opened;
  ASSERT_TRUE(reg.create_key(kProxyUser, kKey));
  CountingProxyNotifier notifier;
  {
    // The block ends without a restore, and the destructor does not make up for it, as the Ours
    // below shows. No file was named either, so the registry is all that the next run has.
    RegistrySystemProxy crashed(reg, notifier);
    ASSERT_TRUE(crashed.set_system_proxy(17890));
  }
  RegistrySystemProxy next(reg, notifier);
  EXPECT_EQ(next.system_proxy_is_ours(17890), ProxyOwnership::Ours);
  next.restore_system_proxy();
  EXPECT_EQ(next.system_proxy_is_ours(17890), ProxyOwnership::NotOurs);
  EXPECT_EQ(registry_number(*reg.get_value(kProxyUser, kKey, "ProxyEnable")), 0u);
}

// A first run on a fresh machine: the user's hive file does not exist yet, or
// holds other keys only, and the proxy is still set.
TEST(SystemProxy, AFreshUserProfileTakesTheProxy) {
  for (bool other_keys_first : {false, true}) {
    SCOPED_TRACE(other_keys_first);
    SystemHive hive;
    auto opened = hive.open();
    Registry& reg = *opened;
    if (other_keys_first) {
      // A neighbouring key makes the user's hive exist while the settings key is still missing.
      ASSERT_TRUE(reg.create_key(kProxyUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Run"));
    }
    CountingProxyNotifier notifier;
    RegistrySystemProxy proxy(reg, notifier);
    ASSERT_TRUE(proxy.set_system_proxy(17890));
    // Read through a freshly opened registry, so the value cannot come from anything the first
    // object holds in memory.
    EXPECT_EQ(hive.open()->get_value(kProxyUser, kKey, "ProxyServer").value(),
              text_value("127.0.0.1:17890"));
    proxy.restore_system_proxy();
    EXPECT_EQ(proxy.system_proxy_is_ours(17890), ProxyOwnership::NotOurs);
  }
}

}  // namespace
}  // namespace tovan::platform
