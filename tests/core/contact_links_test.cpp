/*
 * Covers the contact details from feed to finished link. The feed is parsed and cleaned, the email
 * address and phone number are checked, and mail, WhatsApp and site links are built from what is
 * left. Links are compared character by character, because a wrongly escaped subject or body would
 * change what the mail program opens. The last test fixes the text of the prepared messages.
 */
#include "tovan/core/contact_links.hpp"

#include <gtest/gtest.h>

namespace tovan::contacts {
namespace {

TEST(ContactsFeed, ReadsFlatAndNestedFormsAndRefusesBadDocuments) {
  const Contacts want{"help@tovan.app", "+852 5123-4567", "你好"};
  auto flat = parse_contacts_feed(R"({"email":" help@tovan.app ","whatsapp":"+852 5123-4567","whatsapp_text":"你好"})");
  auto nested = parse_contacts_feed(
      R"({"email":"x@other.app","contacts":{"email":"help@tovan.app","whatsapp":"+852 5123-4567","whatsapp_text":" 你好 "}})");
  ASSERT_TRUE(flat && nested);
  EXPECT_EQ(*flat, want);
  EXPECT_EQ(*nested, want);

  // A value of the wrong type reads as empty and the document still counts. Only broken JSON, bad
  // UTF-8, a repeated key at either level or a top level that isn't an object refuses it.
  EXPECT_EQ(*parse_contacts_feed(R"({"other":1})"), Contacts{});
  EXPECT_EQ(*parse_contacts_feed(R"({"email":7,"whatsapp":["1"]})"), Contacts{});
  for (const char* bad : {"[]", "\"x\"", "not json", "{\"email\":\"a@b.app\",\"email\":\"c@d.app\"}",
                          "{\"contacts\":{\"whatsapp\":\"1234567\",\"whatsapp\":\"7654321\"}}", "{\"email\":\"\xff\"}"}) {
    EXPECT_FALSE(parse_contacts_feed(bad)) << bad;
  }
}

// Only digits count towards a number's length: 6 pass, 5 and 16 don't, and zeros alone are no
// number. The text goes with the number, as it has no use without a chat to open.
TEST(ContactsFeed, CleaningEmptiesUnusableNumbersWithTheirText) {
  struct Case {
    const char* number;
    bool kept;
  } cases[] = {{"+852 5123-4567", true}, {"123456", true},  {"12345", false},
               {"1234567890123456", false}, {"000000", false}, {"", false}};
  for (const auto& c : cases) {
    auto out = normalize_contacts(Contacts{"", c.number, "hi"});
    EXPECT_EQ(out.whatsapp.empty(), !c.kept) << c.number;
    EXPECT_EQ(out.whatsapp_text.empty(), !c.kept) << c.number;
  }
  auto long_text = normalize_contacts(Contacts{"", "1234567", std::string(301, 'a')});
  EXPECT_EQ(long_text.whatsapp_text.size(), 300u);
  EXPECT_FALSE(default_contacts().email.empty());
}

// The last part of the domain needs at least two letters. example.com, .org and .net are refused
// in any case, but the rule looks at the whole domain: EXAMPLE.community passes.
TEST(ContactsFeed, EmailCheck) {
  for (const char* ok : {"a@b.co", "first.last@mail.tovan.app", "x@EXAMPLE.community"}) {
    EXPECT_TRUE(valid_contact_email(ok)) << ok;
  }
  // Also refused: characters that would turn the rest of a mail link into a
  // query, a fragment or an escape.
  for (const char* bad : {"@b.co", "a@b@c.co", "a b@c.co", "a@bco", "a@b.c", "a@b.12", "a@b..co", "a@.b.co",
                          "a@example.com", "a@Mail.EXAMPLE.org", "a@example.net", "o'neil@b.co", "a?b@c.co",
                          "a&b@c.co", "a#b@c.co", "a%41@c.co", "a@b.co?cc=x", "a@b#x.co", "a\t@b.co", "a\u3000@b.co",
                          "a\x01@b.co", ""}) {
    EXPECT_FALSE(valid_contact_email(bad)) << bad;
  }
}

TEST(ContactLinks, ExactLinks) {
  EXPECT_EQ(mail_subject("  续用 "), "【澜栈】续用");
  EXPECT_EQ(mail_subject("   "), "【澜栈】");
  EXPECT_EQ(mail_subject(std::nullopt), "【澜栈】");

  const Contacts c{"help@tovan.app", "+852 5123-4567", "你好\nA b"};
  // A space becomes %20, since mail links don't read a plus as a space. The line break turns into
  // %0D%0A, and é takes two escapes for its two UTF-8 bytes.
  EXPECT_EQ(*contact_link(c, "【澜栈】", "a b\r\nc/é"),
            "mailto:help@tovan.app?subject=%E3%80%90%E6%BE%9C%E6%A0%88%E3%80%91&body=a%20b%0D%0Ac%2F%C3%A9");
  // The number in the link is digits only: +852 5123-4567 becomes 85251234567. With no text the
  // query is left off altogether.
  EXPECT_EQ(*whatsapp_link(c), "https://wa.me/85251234567?text=%E4%BD%A0%E5%A5%BD%0AA%20b");
  EXPECT_EQ(*whatsapp_link(Contacts{"", "123456", ""}), "https://wa.me/123456");
  EXPECT_FALSE(whatsapp_link(Contacts{"", "12345", ""}));
  EXPECT_FALSE(contact_link(Contacts{"a#b@c.co", "", ""}, "s", "b"));
  EXPECT_FALSE(contact_link(Contacts{}, "s", "b"));

  EXPECT_EQ(*site_page_url(std::nullopt), "https://tovan.app");
  EXPECT_EQ(*site_page_url("home"), "https://tovan.app");
  EXPECT_EQ(*site_page_url("terms"), "https://tovan.app/terms.html");
  EXPECT_EQ(*site_page_url("licenses"), "https://tovan.app/licenses.html");
  EXPECT_FALSE(site_page_url("Terms"));
}

TEST(ContactLinks, LongBodyStopsAtAWholeEncodedCharacter) {
  const Contacts c{"help@tovan.app", "", ""};
  std::string body;
  // 400 characters come to 3,600 encoded bytes, enough to run into the link's limit.
  for (int i = 0; i < 400; ++i) body += "澜";  // 9 bytes encoded each
  auto link = *contact_link(c, "s", body);
  EXPECT_LE(link.size(), kMaxMailLink);
  // One more character would not have fitted, so the body was cut no earlier than needed. The
  // check after it shows that the cut did not split the three escapes of a character.
  EXPECT_GT(link.size() + 9, kMaxMailLink);
  EXPECT_TRUE(link.ends_with("%E6%BE%9C"));
}

TEST(ContactMessages, BodiesCarryTheInformationBlock) {
  auto renewal = contact_message_body(MessageKind::Renewal, "Ab12", "Windows 11", "1.1.4");
  EXPECT_EQ(renewal,
            "你好，我想续用澜栈，信息如下：\n\n服务 ID 后 4 位：Ab12\n系统：Windows 11\n澜栈版本：1.1.4\n"
            "希望续用的时长或可用量：\n补充说明：\n\n谢谢！\n");
  // Three characters, four characters of which one isn't ASCII, and none at all: each leaves the
  // line in the message with nothing after the label, so a wrong ID is not passed on.
  for (std::optional<std::string_view> bad : {std::optional<std::string_view>("Ab1"),
                                              std::optional<std::string_view>("Ab1é"),
                                              std::optional<std::string_view>()}) {
    auto problem = contact_message_body(MessageKind::Problem, bad, "W", "1.1.4");
    EXPECT_TRUE(problem.starts_with("你好，我在使用澜栈时遇到问题，信息如下：\n\n服务 ID 后 4 位：\n系统：W\n"));
    EXPECT_TRUE(problem.ends_with("如有报错或提示窗口，请附上截图。\n\n谢谢！\n"));
  }
}

}  // namespace
}  // namespace tovan::contacts
