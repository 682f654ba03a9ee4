// The content tasks over the system's HTTP client against the fake service: the product site
// and the control host's mirror, caps on real bodies, icons checked as PNG.

#include <gtest/gtest.h>

#include "../support/engine_world.hpp"
#include "fake_service.hpp"
#include "tovan/app/content/announcements.hpp"
#include "tovan/app/content/contacts.hpp"
#include "tovan/app/content/showcase.hpp"
#include "tovan/core/endpoints.hpp"
#include "tovan/core/showcase_feed.hpp"

namespace tovan::app {
namespace {

using testing::FakeReply;
using testing::FakeService;

// An engine whose HTTP calls reach the local fake service. Member order matters: service takes its
// folder from w, curl comes from service, and e is last, so the fixture lets go of the engine
// before the client, service and world it was built on.
struct ContentOverHttp : ::testing::Test {
  testing::EngineWorld w;
  FakeService service{w.dir.path / "service"};
  std::unique_ptr<HttpClientFactory> curl = service.client_factory();
  std::shared_ptr<Engine> e;

  void SetUp() override {
    EnginePorts ports{w.rt.time,    w.rt.time,   w.random,   w.log,           w.rt.pool,
                      w.app,        w.helper,    w.controllers.factory(),     *curl,
                      w.local_ports, w.system_proxy, w.autostart, w.network, w.credentials,
                      w.data_protection};
    e = build_engine(ports, w.rt.io.get_executor(), w.data_folder(), w.dir.path / "bin");
    e->steps.view = std::make_shared<testing::SilentView>();
  }

  // Host headers of the requests for path, in the order service.requests() gives them. A path that
  // was not requested gives an empty vector, so front() on the result needs at least one such
  // request.
  std::vector<std::string> hosts_of(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : service.requests())
      if (r.path == path) out.push_back(r.header("Host"));
    return out;
  }
};

TEST_F(ContentOverHttp, AnnouncementsFallBackToTheMirrorAndSiteGoneEmptiesTheList) {
  // Valid JSON of 19 + 40000 + 2 = 40021 bytes, so it fails for its size and not in parsing. A
  // chunked reply carries no Content-Length, which leaves the received bytes to be measured.
  FakeReply too_big{200, {}, R"({"items":[],"pad":")" + std::string(40000, 'x') + "\"}"};
  too_big.chunked = true;
  // One reply for each fetch: the oversized body for the first, the 404 for the second.
  service.script_content("/announcements.json", {too_big, FakeReply{404, {}, "gone"}});
  service.script_content("/tovan/announcements.json",
                         {FakeReply{200, {{"Content-Type", "application/json"}},
                                    R"({"updated":"2024-05-01T00:00:00Z","items":[{"id":"a","text":"hello"}]})"}});
  request_announcements_fetch(*e, std::chrono::seconds(0));
  w.rt.run_until_idle();
  auto s = w.state(*e);
  ASSERT_EQ(s.settings.announcements.size(), 1u);
  EXPECT_EQ(s.settings.announcements.front().text, "hello");
  // rfind from position 0 is a prefix test, so a port after the host name does not matter.
  EXPECT_EQ(hosts_of("/announcements.json").front().rfind(std::string(endpoints::site_host), 0), 0u);
  EXPECT_EQ(hosts_of("/tovan/announcements.json").front().rfind(std::string(endpoints::control_host), 0), 0u);
  auto lines = w.log.lines();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) {
                           return l.starts_with("INFO announcements route=direct source=site failed=too-large");
                         }),
            lines.end());
  EXPECT_EQ(service.requests().front().header("Cache-Control"), "no-cache");

  request_announcements_fetch(*e, std::chrono::seconds(0));
  w.rt.run_until_idle();
  EXPECT_TRUE(w.state(*e).settings.announcements.empty());
  // Still the one request of the first fetch: a 404 from the site counts as an answer and empties
  // the list, while the oversized body led on to the mirror.
  EXPECT_EQ(service.requests_to("/tovan/announcements.json"), 1u);
}

TEST_F(ContentOverHttp, ContactsAndShowcaseWithIcons) {
  service.script_content("/contact.json", {FakeReply{500, {}, "oops"}});
  service.script_content("/tovan/contacts.json", {FakeReply{200, {}, R"({"email":"help@tovan.app"})"}});
  service.script_content("/showcase.json", {FakeReply{200, {}, R"({"version":1,"items":[
    {"id":"a","name":"A","icon":"/showcase/a.png","action":{"type":"contact"}},
    {"id":"b","name":"B","icon":"/showcase/b.png","action":{"type":"contact"}}]})"}});
  // The length is given by hand: 8 bytes of PNG signature and the 4 of "body".
  const std::string png("\x89PNG\r\n\x1a\nbody", 12);
  service.script_content("/showcase/a.png", {FakeReply{200, {{"Content-Type", "image/png"}}, png}});
  // A correct 8-byte signature and then kMaxIcon filler bytes, so eight bytes over the cap.
  FakeReply huge{200, {}, std::string("\x89PNG\r\n\x1a\n", 8) + std::string(showcase::kMaxIcon, 'x')};
  huge.chunked = true;
  service.script_content("/showcase/b.png", {huge});

  w.rt.run(fetch_contacts(*e));
  const bool shown = w.rt.run(showcase_pass(*e));
  EXPECT_TRUE(shown);
  auto s = w.state(*e);
  EXPECT_EQ(s.settings.contacts, (Contacts{"help@tovan.app", "", ""}));
  // A refused icon does not drop its item: both stay listed, and b is just absent from the icon
  // map.
  EXPECT_EQ(s.settings.showcase.size(), 2u);
  EXPECT_EQ(s.content.showcase_icons, (std::unordered_map<std::string, std::string>{{"a", *showcase::icon_data_url(png)}}));
}

}  // namespace
}  // namespace tovan::app
