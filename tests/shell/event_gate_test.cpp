#include "tovan/shell/event_gate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tovan::shell {
namespace {

using Sent = std::vector<std::pair<std::string, std::string>>;

struct GateWorld {
  Sent sent;
  EventGate gate{[this](std::string_view e, std::string_view p) { sent.emplace_back(e, p); }, "view"};
};

TEST(EventGate, HoldsWhileHiddenAndSendsTheLatestOfEachOnShow) {
  GateWorld w;  // the window is created hidden
  w.gate.emit("open-announce", "1");
  w.gate.emit("open-share", "null");
  w.gate.emit("open-announce", "2");
  EXPECT_TRUE(w.sent.empty());

  EXPECT_FALSE(w.gate.set_shown(true));  // no view held: none is asked for
  EXPECT_EQ(w.sent, (Sent{{"open-announce", "2"}, {"open-share", "null"}}));

  // Shown: every event goes out at once, in order; showing again sends nothing twice.
  w.sent.clear();
  w.gate.emit("view", R"({"n":4})");
  w.gate.emit("view", R"({"n":5})");
  EXPECT_FALSE(w.gate.set_shown(true));
  EXPECT_EQ(w.sent, (Sent{{"view", R"({"n":4})"}, {"view", R"({"n":5})"}}));
}

TEST(EventGate, AHeldViewIsDroppedForTheFreshOneAskedForOnShow) {
  GateWorld w;
  w.gate.emit("view", R"({"n":1})");
  w.gate.emit("open-share", "null");
  w.gate.emit("view", R"({"n":2})");
  w.gate.emit("open-announce", "null");

  // The other held events keep their order; the stale view is not sent.
  EXPECT_TRUE(w.gate.set_shown(true));
  EXPECT_EQ(w.sent, (Sent{{"open-share", "null"}, {"open-announce", "null"}}));

  // Hidden again with only a view held: nothing is sent, a fresh view is due.
  w.sent.clear();
  w.gate.set_shown(false);
  w.gate.emit("view", R"({"n":3})");
  EXPECT_TRUE(w.gate.set_shown(true));
  EXPECT_TRUE(w.sent.empty());
}

TEST(EventGate, HidingAgainHoldsAnewAndAShowWithNothingHeldSendsNothing) {
  GateWorld w;
  EXPECT_FALSE(w.gate.set_shown(true));
  EXPECT_FALSE(w.gate.set_shown(false));
  EXPECT_FALSE(w.gate.set_shown(true));  // nothing came meanwhile
  EXPECT_TRUE(w.sent.empty());

  w.gate.set_shown(false);
  w.gate.emit("open-share", "1");
  w.gate.set_shown(false);
  EXPECT_TRUE(w.sent.empty());
  EXPECT_FALSE(w.gate.set_shown(true));
  EXPECT_EQ(w.sent, (Sent{{"open-share", "1"}}));
}

TEST(EventGate, APageLoadedAgainGetsNothingHeldFromBefore) {
  GateWorld w;
  w.gate.emit("view", "1");
  w.gate.emit("open-share", "null");
  w.gate.drop_held();
  EXPECT_FALSE(w.gate.set_shown(true));
  EXPECT_TRUE(w.sent.empty());
}

}  // namespace
}  // namespace tovan::shell
