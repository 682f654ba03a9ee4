// Path encoders and the line probe tasks, against a scripted controller.

#include <gtest/gtest.h>

#include "../support/fake_controller_client.hpp"
#include "../support/virtual_runtime.hpp"
#include "tovan/app/controller/controller_client.hpp"

namespace tovan::app {
namespace {

using namespace std::chrono_literals;

TEST(ControllerEncoding, PathSegmentsAndQueryValues) {
  struct Case {
    std::string_view text, segment, query;
  };
  // In a path segment only letters, digits and the hyphen stay as they are in these cases; a query
  // value also keeps the dot, underscore and tilde. Other text is escaped byte by byte in UTF-8,
  // so one Chinese character becomes three escapes.
  const Case cases[] = {
      {"t-0123456789", "t-0123456789", "t-0123456789"},
      {"a b.c_d~e", "a%20b%2Ec%5Fd%7Ee", "a%20b.c_d~e"},
      {"香", "%E9%A6%99", "%E9%A6%99"},
      {"http://cp.example/generate_204", "http%3A%2F%2Fcp%2Eexample%2Fgenerate%5F204",
       "http%3A%2F%2Fcp.example%2Fgenerate_204"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_path_segment(c.text), c.segment) << c.text;
    EXPECT_EQ(encode_query_value(c.text), c.query) << c.text;
  }
}

class Probes : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    return rt.run(std::move(task));
  }
  testing::VirtualRuntime rt;
  platform::VirtualTime& vt = rt.time;
  std::shared_ptr<testing::FakeControllerClient> core = std::make_shared<testing::FakeControllerClient>();
};

TEST_F(Probes, RepeatedProbeKeepsAllEightResultsSpacedByAPause) {
  // The first three probes fail and the other five get the fake's delay of 50; a failure keeps its
  // place in the list as an empty result.
  core->fail_next("delay", 3);
  const auto start = vt.monotonic();
  auto [line, delays] = run(repeated_delay_probe(rt.pool, vt, core, "t-0000000001", "http://a/generate_204", 5000));
  EXPECT_EQ(line, "t-0000000001");
  const std::vector<std::optional<std::uint32_t>> expected{std::nullopt, std::nullopt, std::nullopt, 50, 50, 50, 50, 50};
  EXPECT_EQ(delays, expected);
  // Eight probes have seven gaps, 10.5 s in all: failed probes are followed by the same pause and
  // the last one by none.
  EXPECT_EQ(vt.monotonic() - start, 7 * 1500ms);
  EXPECT_EQ(core->calls().front(), "GET /providers/proxies/tovan/t-0000000001/healthcheck?url=http%3A%2F%2Fa%2Fgenerate_204&timeout=5000");
}

TEST_F(Probes, ConnectivityFallsBackAfterAPause) {
  core->fail_next("delay", 1);
  const auto start = vt.monotonic();
  auto [line, delay] = run(connectivity_probe_task(rt.pool, vt, core, "t-1", "http://a/generate_204",
                                                   "http://b/generate_204", 3000));
  EXPECT_EQ(delay, 50u);
  // One pause lies between the failed first address and the second; the time is virtual, so the
  // sum is exact.
  EXPECT_EQ(vt.monotonic() - start, 300ms);
  ASSERT_EQ(core->calls().size(), 2u);
  EXPECT_NE(core->calls()[1].find("url=http%3A%2F%2Fb%2F"), std::string::npos);

  // From here every probe fails, and the result must still name the line it belongs to.
  core->set_default_delay(std::nullopt);
  auto none = run(node_delay_probe(rt.pool, core, "t-2", "http://a/generate_204", 2000));
  EXPECT_EQ(none, ProbeResult("t-2", std::nullopt));
}

}  // namespace
}  // namespace tovan::app
