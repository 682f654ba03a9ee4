/*
 * Turns a contact document into checked contact details, and those details into mail links, chat
 * links and message texts. A feed body goes through strict JSON parsing and then
 * normalize_contacts, which blanks whatever fails its check, so an empty field means there is
 * nothing usable to show. The built-in document takes the same path. The link builders check the
 * address or number again, because a Contacts value can reach them without having been normalized,
 * and return nullopt when it fails.
 */
#include "tovan/core/contact_links.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tovan/core/json.hpp"
#include "tovan/core/utf8.hpp"

namespace tovan::contacts {
namespace {

constexpr std::string_view kSubjectPrefix = "【澜栈】";
constexpr std::string_view kInfoBlock = "服务 ID 后 4 位：{}\n系统：{}\n澜栈版本：{}\n";
constexpr std::string_view kRenewal = "你好，我想续用澜栈，信息如下：\n\n{}希望续用的时长或可用量：\n补充说明：\n\n谢谢！\n";
constexpr std::string_view kProblem =
    "你好，我在使用澜栈时遇到问题，信息如下：\n\n{}问题现象：\n出现时间：\n已尝试的操作：\n\n"
    "如有报错或提示窗口，请附上截图。\n\n谢谢！\n";

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_alnum(char c) { return ascii_alpha(c) || (c >= '0' && c <= '9'); }

// A missing key and a value that is not a string both give an empty string, so a wrongly typed
// field counts as absent and does not fail the whole feed.
std::string text_of(const json::Value& obj, std::string_view key) {
  const auto* v = obj.find(key);
  const auto* s = v ? v->if_string() : nullptr;
  return s ? *s : std::string{};
}

void append_encoded_byte(std::string& out, unsigned char b) {
  if (ascii_alnum(static_cast<char>(b)) || b == '-' || b == '.' || b == '_' || b == '~') {
    out.push_back(static_cast<char>(b));
  } else {
    out += fmt::format("%{:02X}", b);
  }
}

}  // namespace

std::string percent_encode(std::string_view text) {
  std::string out;
  // Works on bytes, so a character outside ASCII becomes one escape per UTF-8 byte, while a space
  // becomes %20.
  for (unsigned char b : utf8::lossy(text)) append_encoded_byte(out, b);
  return out;
}

// Errors are returned only for the document as a whole: bad JSON, a top level that is not an
// object, or a repeated key. A bad email or number comes back as an empty field instead.
tl::expected<Contacts, std::string> parse_contacts_feed(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return tl::unexpected("contacts: " + parsed.error().message());
  const auto* top = parsed->if_object();
  if (!top) return tl::unexpected(std::string("contacts: not a JSON object"));
  if (json::has_repeated_key(*parsed)) return tl::unexpected(std::string("contacts: repeated key"));
  const json::Value* source = &*parsed;
  // The fields may sit at the top level or inside a "contacts" object. A "contacts" member of
  // another type is ignored and the top level is read.
  if (const auto* inner = parsed->find("contacts"); inner && inner->if_object()) source = inner;
  return normalize_contacts(
      Contacts{text_of(*source, "email"), text_of(*source, "whatsapp"), text_of(*source, "whatsapp_text")});
}

Contacts normalize_contacts(const Contacts& c) {
  Contacts out;
  auto email = utf8::trim(c.email);
  if (valid_contact_email(email)) out.email = std::string(email);
  auto phone = utf8::trim(c.whatsapp);
  if (phone_digits(phone)) out.whatsapp = std::string(phone);
  // The prefilled text is kept only alongside a usable number, since whatsapp_link is what
  // consumes it.
  if (!out.whatsapp.empty()) {
    auto text = utf8::to_u32(utf8::trim(c.whatsapp_text));
    // The limit counts code points, not bytes, so the cut cannot split a UTF-8 sequence.
    if (text.size() > 300) text.resize(300);
    out.whatsapp_text = utf8::from_u32(text);
  }
  return out;
}

Contacts default_contacts() {
  // Every view asks for these; the built-in document is read once.
  static const Contacts builtin = [] {
    auto c = parse_contacts_feed(kBuiltinDocument);
    // Fields that failed their check are already empty here, so a document with neither contact
    // gives the same result as one that did not parse.
    if (!c || (c->email.empty() && c->whatsapp.empty())) return Contacts{};
    return *c;
  }();
  return builtin;
}

// Stricter than mail syntax: one '@' with text before it, no white space or control characters,
// and a dotted domain whose last label is at least two ASCII letters. Callers trim first, as
// surrounding spaces are refused.
bool valid_contact_email(std::string_view text) {
  if (!utf8::valid(text)) return false;
  auto at = text.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  auto local = text.substr(0, at);
  auto domain = text.substr(at + 1);
  if (domain.find('@') != std::string_view::npos) return false;
  for (char32_t cp : utf8::to_u32(text))
    if (utf8::is_white_space(cp) || is_control(cp)) return false;
  if (domain.empty() || domain.front() == '.') return false;
  auto dot = domain.rfind('.');
  if (dot == std::string_view::npos) return false;
  if (dot > 0 && domain[dot - 1] == '.') return false;
  auto tld = domain.substr(dot + 1);
  if (tld.size() < 2) return false;
  for (char ch : tld)
    if (!ascii_alpha(ch)) return false;
  std::string lower(domain);
  for (auto& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  for (std::string_view reserved : {"example.com", "example.org", "example.net"}) {
    if (lower == reserved) return false;
    // The dot test refuses subdomains without catching mere lookalike endings: mail.example.com
    // has '.' at index 4 and is refused, myexample.com has 'y' before the suffix and passes. The
    // size test keeps that index from wrapping below zero.
    if (lower.size() > reserved.size() && lower.ends_with(reserved) &&
        lower[lower.size() - reserved.size() - 1] == '.')
      return false;
  }
  // Characters that would change what a mail link means (its query, its
  // fragment, an escape) are refused so the link opens the address it shows.
  for (char ch : local)
    if (std::string_view("<>?&\"'#%").find(ch) != std::string_view::npos) return false;
  for (char ch : domain)
    if (std::string_view("<>?&\"'#%/").find(ch) != std::string_view::npos) return false;
  return true;
}

// Everything but ASCII digits is dropped, so "+12 345 678" gives "12345678". Between 6 and 15
// digits must remain, and not all of them zero.
std::optional<std::string> phone_digits(std::string_view text) {
  std::string digits;
  for (char ch : text)
    if (ch >= '0' && ch <= '9') digits.push_back(ch);
  if (digits.size() < 6 || digits.size() > 15) return std::nullopt;
  if (digits.find_first_not_of('0') == std::string::npos) return std::nullopt;
  return digits;
}

std::string mail_subject(std::optional<std::string_view> purpose) {
  auto p = purpose ? utf8::trim(*purpose) : std::string_view{};
  return std::string(kSubjectPrefix) + std::string(p);
}

std::string contact_message_body(MessageKind kind, std::optional<std::string_view> id_tail, std::string_view os,
                                 std::string_view version) {
  std::string_view tail;
  // Unless the tail is exactly four ASCII letters or digits, its place in the message stays blank.
  if (id_tail && id_tail->size() == 4 && std::all_of(id_tail->begin(), id_tail->end(), ascii_alnum)) tail = *id_tail;
  // The os and version texts are passed as arguments, so braces inside them are not read as format
  // fields.
  auto block = fmt::format(fmt::runtime(kInfoBlock), tail, os, version);
  return fmt::format(fmt::runtime(kind == MessageKind::Renewal ? kRenewal : kProblem), block);
}

std::optional<std::string> contact_link(const Contacts& c, std::string_view subject, std::string_view body) {
  if (!valid_contact_email(c.email)) return std::nullopt;
  std::string link = "mailto:" + c.email + "?subject=" + percent_encode(subject) + "&body=";
  std::string text;
  for (std::size_t i = 0; i < body.size(); ++i) {
    // Drops the CR of a CRLF pair, so that each line break reaches the loop below as a single '\n'
    // and is written once as %0D%0A. A CR on its own is kept and escaped.
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    text.push_back(body[i]);
  }
  auto chars = utf8::to_u32(text);
  for (char32_t cp : chars) {
    std::string piece;
    if (cp == U'\n') {
      piece = "%0D%0A";
    } else {
      std::string bytes;
      utf8::append(bytes, cp);
      for (unsigned char b : bytes) append_encoded_byte(piece, b);
    }
    // Each piece is a whole encoded character or line break, so stopping here shortens the body
    // without leaving half an escape or a partial UTF-8 sequence.
    if (link.size() + piece.size() > kMaxMailLink) break;
    link += piece;
  }
  return link;
}

std::optional<std::string> whatsapp_link(const Contacts& c) {
  auto digits = phone_digits(c.whatsapp);
  if (!digits) return std::nullopt;
  std::string link = "https://" + std::string(kChatHost) + "/" + *digits;
  if (!c.whatsapp_text.empty()) link += "?text=" + percent_encode(c.whatsapp_text);
  return link;
}

// Only fixed page names map to a URL. No page at all means the home page, and an unknown name
// gives nullopt.
std::optional<std::string> site_page_url(std::optional<std::string_view> page) {
  if (!page || *page == "home") return std::string(kSiteBase);
  if (*page == "terms") return std::string(kSiteBase) + "/terms.html";
  if (*page == "licenses") return std::string(kSiteBase) + "/licenses.html";
  return std::nullopt;
}

}  // namespace tovan::contacts
