// The update check's installer download over the HTTP client against the fake
// service: a cut connection resumed with a range request, and a server that
// ignores Range and sends the whole file again.

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../support/engine_world.hpp"
#include "../support/update_release.hpp"
#include "fake_service.hpp"
#include "tovan/app/update/update_task.hpp"
#include "tovan/core/endpoints.hpp"

namespace tovan::app {
namespace {

namespace fs = std::filesystem;
using testing::FakeReply;
using testing::FakeRequest;

constexpr char kRepo[] = "acct/morvek-releases";

// The mirror is on the service's control host, which the fake service
// answers; the code host is mapped to it too and has nothing.
const update::UpdateSource& owner() {
  static const update::UpdateSource s = update::update_sources(update::default_mirror_base(), kRepo).front();
  return s;
}

// The path of one of the service's addresses.
std::string path_of(const std::string& url) {
  const std::string host = "https://" + std::string(endpoints::control_host);
  return url.substr(host.size());
}

// The release on the mirror. The installer is answered as told: whole
// (Range ignored) or from the asked offset, and the first answer may be cut.
class ReleaseDesk {
 public:
  ReleaseDesk(testing::Release release, bool honour_range, std::optional<std::size_t> cut_first)
      : r_(std::move(release)), honour_range_(honour_range), cut_first_(cut_first) {}

  FakeReply answer(const FakeRequest& req) {
    if (req.path == path_of(update::manifest_url(owner(), update::kChannel))) return ok(r_.manifest);
    if (req.path == path_of(testing::manifest_sig_url(owner()))) return ok(r_.manifest_sig);
    if (req.path == path_of(update::installer_url(owner(), r_.version, r_.name() + ".sig")))
      return ok(r_.installer_sig);
    if (req.path != path_of(testing::installer_url_of(owner(), r_))) return FakeReply{404, {}, "no such file"};
    return installer(req.header("Range"));
  }

  std::vector<std::string> ranges() {
    std::lock_guard lock(mu_);
    return ranges_;
  }

 private:
  static FakeReply ok(std::string body) { return FakeReply{200, {}, std::move(body)}; }

  FakeReply installer(const std::string& range) {
    std::lock_guard lock(mu_);
    ranges_.push_back(range.empty() ? "-" : range);
    FakeReply reply = ok(r_.installer);
    std::size_t from = 0;
    if (honour_range_ && std::sscanf(range.c_str(), "bytes=%zu-", &from) == 1 && from < r_.installer.size()) {
      reply = FakeReply{206,
                        {{"Content-Range", fmt::format("bytes {}-{}/{}", from, r_.installer.size() - 1,
                                                       r_.installer.size())}},
                        r_.installer.substr(from)};
    }
    reply.chunk_size = 1'000;
    if (ranges_.size() == 1) reply.cut_after = cut_first_;
    return reply;
  }

  testing::Release r_;
  bool honour_range_;
  std::optional<std::size_t> cut_first_;
  std::mutex mu_;
  std::vector<std::string> ranges_;
};

// An engine in virtual time whose HTTP clients are the system's (libcurl,
// WinHTTP), routed to the fake service.
struct UpdateOverHttp : testing::EngineWorld {
  testing::FakeService service{dir.path / "service", {std::string(update::kCodeHost)}};
  std::unique_ptr<HttpClientFactory> curl = service.client_factory();
  std::shared_ptr<Engine> e = [this] {
    const EnginePorts p = ports();
    const EnginePorts over_curl{p.clock,        p.sleeper,   p.random,  p.log,         p.blocking,
                                p.app,          p.helper,    p.controllers, *curl,     p.local_ports,
                                p.system_proxy, p.autostart, p.network, p.credentials, p.data_protection};
    auto en = build_engine(over_curl, rt.io.get_executor(), data_folder(), dir.path / "bin");
    en->steps.view = std::make_shared<testing::SilentView>();
    return en;
  }();
  std::shared_ptr<UpdateSettings> settings = [this] {
    auto s = std::make_shared<UpdateSettings>();
    s->key_text = testing::release_key().public_key_file;
    s->mirror_base = update::default_mirror_base();
    s->repository_path = kRepo;
    s->updates_dir = dir.path / "updates";
    return s;
  }();

  void serve(ReleaseDesk& desk) {
    service.route("GET", "/morvek-updates/*", [&desk](const FakeRequest& r) { return desk.answer(r); });
  }
  fs::path updates() const { return *settings->updates_dir; }
  std::string check() {
    rt.run(update_task(e, settings, false));
    return std::string(update_phase_name(state(*e).update.phase));
  }
};

TEST(UpdateOverHttp, AResumedDownloadComesOutWholeWhetherOrNotTheServerHonoursRange) {
  struct Case {
    const char* name;
    bool honour_range;
    std::optional<std::size_t> cut_first;
    std::string stale_partial;  // left by an earlier run
  };
  const testing::Release release = testing::make_release("1.2.0", testing::installer_bytes(30'000));
  const Case cases[] = {
      {"cut, then resumed with 206", true, 12'000, {}},
      {"cut, then Range ignored", false, 12'000, {}},
      {"stale partial, Range ignored", false, std::nullopt, std::string(9'000, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateOverHttp w;
    ReleaseDesk desk(release, c.honour_range, c.cut_first);
    w.serve(desk);
    const fs::path partial = w.updates() / (release.name() + ".part");
    if (!c.stale_partial.empty()) {
      fs::create_directories(w.updates());
      testing::spit(partial, c.stale_partial);
    }

    EXPECT_EQ(w.check(), "ready");
    EXPECT_EQ(testing::slurp(w.updates() / release.name()), release.installer);
    EXPECT_FALSE(fs::exists(partial));
    // Each resumed request asked for the rest of the partial file.
    const auto ranges = desk.ranges();
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ(ranges.front(), c.stale_partial.empty() ? "-" : "bytes=9000-");
    EXPECT_EQ(ranges.size(), c.cut_first ? 2u : 1u);
    if (c.cut_first) {
      EXPECT_TRUE(ranges.back().starts_with("bytes=")) << ranges.back();
      EXPECT_NE(ranges.back(), "bytes=0-");
    }
  }
}

// Appending to bytes that are not the installer's is caught by the check:
// nothing is kept and the phase says why.
TEST(UpdateOverHttp, AStalePartialResumedBy206FailsVerificationAndIsDeleted) {
  UpdateOverHttp w;
  const testing::Release release = testing::make_release("1.2.0", testing::installer_bytes(30'000));
  ReleaseDesk desk(release, true, std::nullopt);
  w.serve(desk);
  fs::create_directories(w.updates());
  const fs::path partial = w.updates() / (release.name() + ".part");
  testing::spit(partial, std::string(9'000, 'x'));

  EXPECT_EQ(w.check(), "failed");
  EXPECT_EQ(w.state(*w.e).update.error, "verify");
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(w.updates() / release.name()));
  EXPECT_EQ(desk.ranges(), (std::vector<std::string>{"bytes=9000-"}));
}

}  // namespace
}  // namespace tovan::app
