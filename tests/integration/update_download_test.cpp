// The updater's downloads over libcurl against the fake service: a cut
// connection resumed with a range request, a server that ignores ranges,
// and redirects to hosts the source does or does not allow.

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"
#include "../support/update_release.hpp"
#include "fake_service.hpp"
#include "tovan/app/update/update_task.hpp"
#include "tovan/core/endpoints.hpp"

namespace tovan::app {
namespace {

using testing::FakeReply;
using testing::FakeRequest;
using testing::FakeService;
namespace fs = std::filesystem;

const std::string kMirror = "https://" + std::string(endpoints::control_host) + "/morvek-updates";

update::UpdateSource source(std::string_view label) {
  for (const auto& s : update::update_sources(kMirror, "acct/morvek-releases")) {
    if (s.label == label) return s;
  }
  throw std::logic_error("no such source");
}

// Serves `file` honouring "Range: bytes=N-"; the first `cuts` answers drop
// the connection after `cut_at` bytes of their body.
struct RangedFile {
  std::string file;
  std::size_t cut_at = 0;
  int cuts = 0;
  bool ignore_range = false;

  FakeReply operator()(const FakeRequest& r) {
    std::size_t from = 0;
    const std::string range = r.header("Range");
    if (!ignore_range && range.rfind("bytes=", 0) == 0) from = std::stoull(range.substr(6));
    FakeReply reply{from > 0 ? 206 : 200, {}, file.substr(from)};
    if (from > 0) {
      reply.headers.emplace_back("Content-Range",
                                 fmt::format("bytes {}-{}/{}", from, file.size() - 1, file.size()));
    }
    reply.chunk_size = 4'096;
    if (cuts > 0) {
      --cuts;
      reply.cut_after = cut_at;
    }
    return reply;
  }
};

TEST(UpdateDownload, ACutConnectionResumesWithARangeRequest) {
  testing::TempDir dir;
  FakeService service(dir.path / "service");
  auto factory = service.client_factory();
  const std::string file = testing::installer_bytes(300'000);
  auto served = std::make_shared<RangedFile>(RangedFile{file, 120'000, 1});
  service.route("GET", "/morvek-updates/files/*", [served](const FakeRequest& r) { return (*served)(r); });
  auto client = update_http_client(*factory, source("owner"), false, 0);
  ASSERT_TRUE(client);
  const std::string url = kMirror + "/files/setup.exe";
  const fs::path partial = dir.path / "setup.exe.part";
  unsigned last = 0;
  auto progress = [&](unsigned p) { last = p; };

  auto first = download_installer_attempt(*client, url, partial, file.size(), progress);
  ASSERT_FALSE(first);
  EXPECT_EQ(text_of(first.error()), "Network");
  const auto kept = fs::file_size(partial);
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept, 120'000u);

  auto second = download_installer_attempt(*client, url, partial, file.size(), progress);
  ASSERT_TRUE(second) << text_of(second.error());
  EXPECT_EQ(testing::slurp(partial), file);
  EXPECT_EQ(last, 100u);
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Range"), "");
  EXPECT_EQ(requests[1].header("Range"), fmt::format("bytes={}-", kept));
  EXPECT_EQ(requests[1].header("User-Agent"), "Morvek/1.1.4 (windows-x86_64)");
}

TEST(UpdateDownload, RedirectsOnlyToHostsTheSourceAllows) {
  testing::TempDir dir;
  const std::string code_host(update::kCodeHost);
  const std::string asset_host(update::kReleaseAssetHosts[0]);
  FakeService service(dir.path / "service", {code_host, asset_host, "elsewhere.test"});
  auto factory = service.client_factory();
  service.route("GET", "/asset/manifest.json", [](const FakeRequest&) { return FakeReply{200, {}, "{}"}; });
  service.route("GET", "/acct/morvek-releases/*", [asset_host](const FakeRequest&) {
    return FakeReply{302, {{"Location", "https://" + asset_host + "/asset/manifest.json"}}, ""};
  });
  service.route("GET", "/morvek-updates/*", [](const FakeRequest&) {
    return FakeReply{302, {{"Location", "https://elsewhere.test/asset/manifest.json"}}, ""};
  });

  auto github = update_http_client(*factory, source("github"), false, 0);
  auto got = download_capped(*github, update::manifest_url(source("github"), "stable"), 16'384);
  ASSERT_TRUE(got) << text_of(got.error());
  EXPECT_EQ(*got, "{}");

  auto owner = update_http_client(*factory, source("owner"), false, 0);
  auto refused = download_capped(*owner, update::manifest_url(source("owner"), "stable"), 16'384);
  ASSERT_FALSE(refused);
  EXPECT_EQ(text_of(refused.error()), "Network");
  EXPECT_EQ(service.requests_to("/asset/manifest.json"), 1u);
}

}  // namespace
}  // namespace tovan::app
