/*
 * Calls the content commands by name with JSON arguments, as the view would, and checks the reply,
 * the links handed to the opener, the error log and the saved state. ContentCommands wires a
 * dispatcher, the command bodies and a view built from real feeds to one simulated engine; its
 * call() runs the world until the answer has arrived. Tests first edit the settings, then call
 * commands, and move the virtual clock where a date decides. Links are percent-decoded before
 * their text is compared.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../support/engine_world.hpp"
#include "tovan/app/commands/bodies.hpp"
#include "tovan/app/store/state_store.hpp"
#include "tovan/app/view/content_feeds.hpp"

namespace tovan::app {
namespace {

using namespace std::chrono_literals;

// The answer when the link was fine but the opener failed; such a failure is also logged.
constexpr std::string_view kBrowserFailed = "无法打开浏览器。复制网址后在浏览器中打开";
// The answer when there is no link to open: an unknown ID, an item out of its dates or a link that
// is not https. Nothing is logged for these.
constexpr std::string_view kNothingToOpen = "操作失败。稍后重试，或联系团队";
constexpr std::string_view kContactsSoon = "联系方式即将开放";

// The content commands on an engine with the program's own view feeds.
struct ContentCommands {
  testing::EngineWorld w;
  std::shared_ptr<Engine> e = w.build();
  ContentViewFeeds feeds;
  std::string os = "Windows 11 23H2 (22631)";
  CommandDispatcher d{w.rt.io.get_executor(), w.app, bodies()};

  // The world's counting view, building snapshots with these feeds.
  struct FeedsCountingView : testing::CountingView {
    FeedsCountingView(int& views, const ViewFeeds& feeds) : CountingView(views), feeds(feeds) {}
    asio::awaitable<View> build_view(Engine& en) override { return app::build_view(en, feeds); }
    const ViewFeeds& feeds;
  };

  ContentCommands() {
    // The engine has to be known to the dispatcher before the first call.
    d.set_engine(e);
    e->steps.view = std::make_shared<FeedsCountingView>(w.views, feeds);
  }

  CommandBodies bodies() {
    CommandBodies b;
    // The system text is fetched through a function, so it is read when a command needs it and not
    // when the bodies are made.
    add_content_commands(b, w.log, [this] { return os; });
    return b;
  }

  // Turns the dispatcher's callback into a return value. The callback writes to a local, so the
  // answer has to arrive before this returns; if the world goes idle without one, it throws and
  // the test fails.
  CommandReply call(std::string_view name, std::string args) {
    std::optional<CommandReply> got;
    d.call(std::string(name), std::move(args), [&](CommandReply r) { got = std::move(r); });
    w.rt.run_until_idle();
    if (!got) throw std::runtime_error("no answer");
    return *got;
  }

  void edit(std::function<void(EngineState&)> f) {
    w.rt.run(e->state.with([&](EngineState& s) { f(s); }));
  }
  std::int64_t now() { return unix_now_secs(w.rt.time); }
  // Whole days since the Unix epoch in UTC, the unit of a card's end_day.
  std::int64_t today() { return now() / 86400; }

  std::vector<std::string> opened() const {
    std::vector<std::string> out;
    for (const auto& c : w.app.calls())
      if (c.what == "open") out.push_back(c.a);
    return out;
  }
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (const auto& l : w.log.lines())
      if (l.starts_with("ERROR")) out.push_back(l);
    return out;
  }
};

// %XX back to bytes, so a link's text can be read.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Two more characters must follow the percent sign; a cut-off one at the end is copied as it
    // is.
    if (s[i] == '%' && i + 2 < s.size()) {
      // Yields one byte per escape, so the several bytes of a Chinese character join up again in
      // out. Digits that are not hexadecimal make stoi throw.
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

TEST(ReadAnnounce, AppendsNewIdsOnceAndSavesOnlyWhenSomethingChanged) {
  struct Step {
    std::string args;
    std::vector<std::string> after;
  };
  const std::string id64(64, 'x');
  const std::string id65(65, 'y');
  // The steps build on each other: the second adds a and b once although a comes twice, the third
  // brings nothing new, and the last offers an ID of 65 characters, which is ignored.
  const Step steps[] = {
      {R"({"ids":[]})", {}},
      {R"({"ids":["a","b","a"]})", {"a", "b"}},
      {R"({"ids":["b","a"]})", {"a", "b"}},
      {R"({"ids":["no-such-announcement"]})", {"a", "b", "no-such-announcement"}},
      {R"({"ids":[")" + id65 + R"("]})", {"a", "b", "no-such-announcement"}},
  };
  ContentCommands f;
  std::vector<std::string> before;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.args);
    // Counters taken before the call, so each step is judged by its own difference.
    const auto saves = last_written(*f.e->store);
    const int views = f.w.views;
    EXPECT_EQ(f.call("read_announce", s.args).value(), "null");
    // One save and one view push for a changed list, neither for an unchanged one; the reply is
    // null both ways.
    const bool changed = s.after != before;
    EXPECT_EQ(last_written(*f.e->store), saves + (changed ? 1 : 0));
    EXPECT_EQ(f.w.views, views + (changed ? 1 : 0));
    EXPECT_EQ(load_state(*f.e->store).announce_read_ids, s.after);
    before = s.after;
  }
  // 64 characters is the longest ID accepted.
  EXPECT_EQ(f.call("read_announce", R"({"ids":[")" + id64 + R"("]})").value(), "null");
  EXPECT_EQ(load_state(*f.e->store).announce_read_ids.back(), id64);
}

TEST(ReadAnnounce, KeepsTheFiftyNewestInTheOrderRead) {
  ContentCommands f;
  // 53 IDs, n0 to n52, are three more than are kept, so n0, n1 and n2 drop out at the front.
  for (int i = 0; i < 53; ++i) f.call("read_announce", R"({"ids":["n)" + std::to_string(i) + R"("]})");
  auto read = load_state(*f.e->store).announce_read_ids;
  ASSERT_EQ(read.size(), 50u);
  EXPECT_EQ(read.front(), "n3");
  EXPECT_EQ(read.back(), "n52");
}

TEST(OpenAnnounceUrl, OpensOnlyAnActiveAnnouncementsHttpsLink) {
  ContentCommands f;
  const auto now = f.now();
  auto item = [](std::string id, std::optional<std::string> url) {
    announcements::Item i;
    i.id = std::move(id);
    i.text = "t";
    i.url = std::move(url);
    return i;
  };
  f.edit([&](EngineState& s) {
    auto& a = s.settings.announcements;
    // One link fits. The others fail for their scheme, for capitals in the scheme, for having no
    // link and for a space inside it.
    a = {item("ok", "https://tovan.app/news/1"), item("plain", "http://tovan.app/news"),
         item("caps", "HTTPS://tovan.app/news"), item("none", std::nullopt), item("blank", "https://a.test/ x")};
    a.push_back(item("over", "https://tovan.app/over"));
    // Ended a second ago, while the item below starts in a second; both have good links, so the
    // dates alone rule them out.
    a.back().expires = now - 1;
    a.push_back(item("later", "https://tovan.app/later"));
    a.back().starts = now + 1;
  });
  struct Case {
    const char* id;
    std::optional<std::string> opened;
  };
  const Case cases[] = {{"ok", "https://tovan.app/news/1"},
                        {"plain", std::nullopt},
                        {"caps", std::nullopt},
                        {"none", std::nullopt},
                        {"blank", std::nullopt},
                        {"over", std::nullopt},
                        {"later", std::nullopt},
                        {"unknown", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The opener's list grows over the loop, so the check is on what this call added.
    const auto before = f.opened().size();
    auto r = f.call("open_announce_url", R"({"id":")" + std::string(c.id) + R"("})");
    if (c.opened) {
      EXPECT_EQ(r.value(), "null");
      ASSERT_EQ(f.opened().size(), before + 1);
      EXPECT_EQ(f.opened().back(), *c.opened);
    } else {
      EXPECT_EQ(r.error(), kNothingToOpen);
      EXPECT_EQ(f.opened().size(), before);
    }
  }
  EXPECT_TRUE(f.errors().empty());  // unfit content is no fault of ours

  // Stays in force for later calls. The same announcement that opened above now gives the browser
  // message and one error line.
  f.w.app.fail_open_with("no handler");
  EXPECT_EQ(f.call("open_announce_url", R"({"id":"ok"})").error(), kBrowserFailed);
  EXPECT_EQ(f.errors(), (std::vector<std::string>{"ERROR open_announce_url: no handler"}));
}

// A card with the least a test needs. Without end_day it has no last day.
showcase::Item card(std::string id, showcase::Action action, std::optional<std::int64_t> end_day = std::nullopt) {
  showcase::Item i;
  i.id = std::move(id);
  i.name = "N";
  i.action = std::move(action);
  i.end_day = end_day;
  return i;
}

TEST(OpenShowcase, OpensOnlyAVisibleCardsHttpsLink) {
  ContentCommands f;
  const auto today = f.today();
  f.edit([&](EngineState& s) {
    // One card for each outcome: a good link, plain http, a contact card that has no link, and a
    // card whose last day was yesterday.
    s.settings.showcase = {card("web", showcase::Url{"https://tovan.app/mobile", "看看"}),
                           card("plain", showcase::Url{"http://tovan.app/x", "看看"}),
                           card("chat", showcase::Contact{"咨询手机版", "咨询"}),
                           card("ended", showcase::Url{"https://tovan.app/old", "看看"}, today - 1)};
  });
  EXPECT_EQ(f.call("open_showcase", R"({"id":"web"})").value(), "null");
  for (const char* id : {"plain", "chat", "ended", "nope"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(f.call("open_showcase", R"({"id":")" + std::string(id) + R"("})").error(), kNothingToOpen);
  }
  // Four refused calls later the good link is still the single one opened.
  EXPECT_EQ(f.opened(), (std::vector<std::string>{"https://tovan.app/mobile"}));

  f.w.app.fail_open_with("no browser");
  EXPECT_EQ(f.call("open_showcase", R"({"id":"web"})").error(), kBrowserFailed);
  EXPECT_EQ(f.errors(), (std::vector<std::string>{"ERROR open_showcase: no browser"}));
}

// The card's last day ends at midnight UTC for the view and the commands alike.
TEST(OpenShowcase, TheViewAndTheCommandsEndACardAtTheSameSecond) {
  ContentCommands f;
  const auto today = f.today();
  f.edit([&](EngineState& s) {
    s.settings.showcase = {card("web", showcase::Url{"https://tovan.app/mobile", "看看"}, today)};
  });
  // Builds a new view at each call, so it follows the clock set just before.
  auto shown = [&] { return f.w.rt.run(build_view(*f.e, f.feeds)).showcase.size(); };
  // The last second of the card's day. If today were 20000, this would be 20001 * 86400 - 1 =
  // 1728086399; one second later the card is gone.
  f.w.rt.time.set_wall(platform::Clock::Wall{} + std::chrono::seconds((today + 1) * 86400 - 1));
  EXPECT_EQ(shown(), 1u);
  EXPECT_TRUE(f.call("open_showcase", R"({"id":"web"})").has_value());

  f.w.rt.time.set_wall(platform::Clock::Wall{} + std::chrono::seconds((today + 1) * 86400));
  EXPECT_EQ(shown(), 0u);
  EXPECT_EQ(f.call("open_showcase", R"({"id":"web"})").error(), kNothingToOpen);
  // Just the call before midnight reached the opener.
  EXPECT_EQ(f.opened().size(), 1u);
}

struct ContactCase {
  const char* name;
  const char* args;
  // Empty when the link should open.
  std::optional<std::string> error;
  // Pieces looked for anywhere in the link; their order is not checked.
  std::vector<std::string> link_holds;  // decoded link
};

TEST(OpenContact, BuildsTheMailAndChatLinksFromTheViewsContacts) {
  // The purpose is matched exactly, so RENEW gets the general subject. A contact card named in the
  // call puts its own text in place of the purpose's; a url card has none and changes nothing. The
  // chat link keeps only the digits of the number: +852 5123 4567 becomes 85251234567.
  const ContactCase cases[] = {
      {"mail renewal", R"({"kind":"email","purpose":"renew"})", std::nullopt,
       {"mailto:help@tovan.app?subject=【澜栈】续用&body=", "你好，我想续用澜栈", "服务 ID 后 4 位：3f9a",
        "系统：Windows 11 23H2 (22631)", "澜栈版本：1.1.4"}},
      {"mail in capitals", R"({"kind":"email","purpose":"RENEW"})", std::nullopt,
       {"subject=【澜栈】咨询&", "我在使用澜栈时遇到问题"}},
      {"mail, no purpose", R"({"kind":"email","purpose":null})", std::nullopt,
       {"subject=【澜栈】咨询&", "我在使用澜栈时遇到问题"}},
      {"mail about a card", R"({"kind":"email","purpose":"renew","showcase":"chat"})", std::nullopt,
       {"subject=【澜栈】咨询手机版&", "我在使用澜栈时遇到问题"}},
      {"chat", R"({"kind":"whatsapp"})", std::nullopt, {"https://wa.me/85251234567?text=你好"}},
      {"chat about a card", R"({"kind":"whatsapp","showcase":"chat"})", std::nullopt,
       {"https://wa.me/85251234567?text=咨询手机版"}},
      {"chat, a url card changes nothing", R"({"kind":"whatsapp","showcase":"web"})", std::nullopt,
       {"https://wa.me/85251234567?text=你好"}},
      {"phone", R"({"kind":"phone"})", std::string(kContactsSoon), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContentCommands f;
    f.edit([](EngineState& s) {
      // Ends in 3f9a, the four characters the renewal mail quotes; the full ID is not expected
      // there.
      s.saved.ids = {"9c4e1b7d2a6f3f9a"};
      s.saved.active = 0;
      s.settings.contacts = Contacts{"help@tovan.app", "+852 5123 4567", "你好"};
      s.settings.showcase = {card("chat", showcase::Contact{"咨询手机版", "咨询"}),
                             card("web", showcase::Url{"https://tovan.app/m", "看看"})};
    });
    auto r = f.call("open_contact", c.args);
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error);
      EXPECT_TRUE(f.opened().empty());
      continue;
    }
    // Fatal, so that opened()[0] below is not read when the call failed.
    ASSERT_EQ(r.value(), "null");
    ASSERT_EQ(f.opened().size(), 1u);
    const std::string link = percent_decode(f.opened()[0]);
    for (const auto& part : c.link_holds) EXPECT_NE(link.find(part), std::string::npos) << part << " in " << link;
  }
}

TEST(OpenContact, UnusableContactsAndOpenerFailures) {
  ContentCommands f;
  // A number but no mail address: the mail request is turned down before the opener is reached and
  // leaves no error line.
  f.edit([](EngineState& s) { s.settings.contacts = Contacts{"", "+852 5123 4567", ""}; });
  EXPECT_EQ(f.call("open_contact", R"({"kind":"email"})").error(), kContactsSoon);
  EXPECT_TRUE(f.opened().empty());

  f.w.app.fail_open_with("no app");
  EXPECT_EQ(f.call("open_contact", R"({"kind":"whatsapp"})").error(), "无法打开 WhatsApp。扫码或复制号码");
  // The opener still fails, now with an address to use, so this error comes from the mail side and
  // has its own text.
  f.edit([](EngineState& s) { s.settings.contacts = Contacts{"help@tovan.app", "", ""}; });
  EXPECT_EQ(f.call("open_contact", R"({"kind":"email"})").error(), "没有找到邮件应用。复制邮箱后手动发送");
  EXPECT_EQ(f.errors(), (std::vector<std::string>{"ERROR open_contact: no app", "ERROR open_contact: no app"}));
}

TEST(ContactQr, DrawsTheChatLinkOrAnswersNull) {
  ContentCommands f;
  f.edit([](EngineState& s) {
    s.settings.contacts = Contacts{"help@tovan.app", "", ""};
    s.settings.showcase = {card("chat", showcase::Contact{"咨询手机版", "咨询"})};
  });
  // Without a chat number there is nothing to draw. This null is a normal answer, not an error.
  EXPECT_EQ(f.call("contact_qr", "{}").value(), "null");

  f.edit([](EngineState& s) { s.settings.contacts = Contacts{"", "+852 5123 4567", "你好"}; });
  // The answer is a JSON string holding the SVG text, so it has to be parsed before the picture
  // can be looked at.
  auto plain = nlohmann::json::parse(f.call("contact_qr", R"({"showcase":null})").value());
  ASSERT_TRUE(plain.is_string());
  const auto svg = plain.get<std::string>();
  EXPECT_TRUE(svg.starts_with("<svg")) << svg.substr(0, 40);
  EXPECT_NE(svg.find("#22703c"), std::string::npos);
  EXPECT_NE(svg.find("#f6f8f1"), std::string::npos);
  // A card's contact text is another link, so another picture.
  auto about_card = nlohmann::json::parse(f.call("contact_qr", R"({"showcase":"chat"})").value());
  EXPECT_NE(about_card.get<std::string>(), svg);
  // An unknown card falls back to the general greeting, so the picture equals the first. dump()
  // turns the parsed string back into JSON text to compare it with the raw answer.
  EXPECT_EQ(f.call("contact_qr", R"({"showcase":"gone"})").value(), plain.dump());
}

}  // namespace
}  // namespace tovan::app
