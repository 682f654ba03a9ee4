// Announcements read and opened, the support contacts opened or drawn as a QR
// code, and the showcase's links. Every address goes to the window's URL
// opener, never a shell, and only in the forms the contacts code makes or as
// plain https.

#include <algorithm>

#include <nlohmann/json.hpp>

#include "tovan/app/commands/bodies.hpp"
#include "tovan/app/commands/qr_svg.hpp"
#include "tovan/app/connect/connect.hpp"
#include "tovan/app/content/showcase.hpp"
#include "tovan/app/engine/engine.hpp"
#include "tovan/app/view/build_view.hpp"
#include "tovan/core/announcement_feed.hpp"
#include "tovan/core/contact_links.hpp"
#include "tovan/core/messages.hpp"
#include "tovan/core/url_policy.hpp"

namespace tovan::app {

namespace {

// Counted in bytes. Together with the limit on the number of ids this bounds how much the saved
// record can grow.
constexpr std::size_t kMaxReadId = 64;
constexpr std::size_t kMaxReadIds = 50;

CommandReply fail(MessageCode code) { return tl::unexpected(message_text(code)); }

// Appends the new ids in order, then keeps the newest 50.
bool mark_read(std::vector<std::string>& read, const std::vector<std::string>& ids) {
  bool changed = false;
  for (const auto& id : ids) {
    // An id that is too long or already known is skipped without an error. The search sees ids
    // added earlier in this loop, so a duplicate within one call is stored once.
    if (id.size() > kMaxReadId || std::find(read.begin(), read.end(), id) != read.end()) continue;
    read.push_back(id);
    changed = true;
  }
  // Drops from the front, where the oldest ids are: 48 stored plus 5 new make 53, so the first 3
  // go.
  if (read.size() > kMaxReadIds) read.erase(read.begin(), read.end() - static_cast<std::ptrdiff_t>(kMaxReadIds));
  return changed;
}

asio::awaitable<CommandReply> read_announce(CommandCall c) {
  // A reference into the call's arguments, also captured by the change below. That holds because
  // the change is awaited to its end before this coroutine returns.
  const std::vector<std::string>& ids = c.args.texts(0);
  std::function<bool(Persist&)> apply = [&ids](Persist& p) { return mark_read(p.announce_read_ids, ids); };
  auto changing = change_settings(*c.e, std::move(apply));
  co_await std::move(changing);
  co_return kNullReply;
}

// The contacts the view shows, with a showcase card's contact text in place
// of the chat text when the card is visible today.
struct ContactChoice {
  Contacts contacts;
  std::optional<std::string> card_text;
};

// Builds the view to get the contacts, so a link uses the same contacts as the view shows. An id
// that matches no visible card, or a card whose action is not a contact, leaves them unchanged and
// is not an error.
asio::awaitable<ContactChoice> choose_contacts(Engine& e, const std::optional<std::string>& showcase) {
  auto building = need(e.steps.view, "view").build_view(e);
  View v = co_await std::move(building);
  ContactChoice out{std::move(v.contacts), std::nullopt};
  if (!showcase) co_return out;
  auto looking = visible_showcase_items(e, *showcase);
  auto action = co_await std::move(looking);
  if (const auto* contact = action ? std::get_if<showcase::Contact>(&*action) : nullptr) {
    out.contacts.whatsapp_text = contact->text;
    // Kept apart from the chat text because a mail uses it as its subject.
    out.card_text = contact->text;
  }
  co_return out;
}

// Only a mail link or a chat link on the messaging app's own host, written
// as one plain token.
bool contact_link_openable(std::string_view link) {
  const auto kind = openable_url(link);
  if (kind == UrlKind::Mail) return true;
  // The slash after the host ends the comparison there, so a longer host that merely begins with
  // the same letters does not match.
  return kind == UrlKind::WebPage && link.starts_with("https://" + std::string(contacts::kChatHost) + "/");
}

// Shared by open_contact and contact_qr. It holds the log by reference, so the log must outlive
// the registered bodies.
struct ContactBodies {
  platform::LogSink& log;
  std::function<std::string()> os_description;

  asio::awaitable<CommandReply> open_contact(CommandCall c) const {
    const std::string& kind = c.args.text(0);
    const bool email = kind == "email";
    // Other kinds are refused before the view is built.
    if (!email && kind != "whatsapp") co_return fail(MessageCode::ContactsSoon);
    // An absent purpose, or one other than renew, is treated as a general enquiry.
    const bool renew = c.args.opt_text(1) == std::optional<std::string>("renew");
    auto choosing = choose_contacts(*c.e, c.args.opt_text(2));
    ContactChoice choice = co_await std::move(choosing);

    std::optional<std::string> link;
    if (email) {
      // A card's text wins over the purpose: with one present the message is of the Problem kind
      // and the subject is the card's text, even when renew was asked for.
      auto message = renew && !choice.card_text ? contacts::MessageKind::Renewal : contacts::MessageKind::Problem;
      std::string word = choice.card_text ? *choice.card_text : std::string(renew ? "续用" : "咨询");
      auto id = co_await service_id_at(*c.e, std::nullopt);
      std::optional<std::string> tail;
      // Only the last four characters of the id go into the mail, so AB12CD34 becomes CD34. A
      // shorter or absent id leaves the tail out.
      if (id && id->size() >= 4) tail = id->substr(id->size() - 4);
      // The description may take time to obtain, so it is fetched on the blocking executor and
      // only for mail.
      auto describing = runtime::run_blocking(c.e->ports.blocking, os_description);
      const std::string os = co_await std::move(describing);
      auto body = contacts::contact_message_body(message, tail, os, kAppVersion);
      link = contacts::contact_link(choice.contacts, contacts::mail_subject(word), body);
    } else {
      link = contacts::whatsapp_link(choice.contacts);
    }
    // Having no contact configured and having one that yields an unacceptable link get the same
    // answer, and nothing is opened.
    if (!link || !contact_link_openable(*link)) co_return fail(MessageCode::ContactsSoon);
    auto opened = c.app.open_url(*link);
    if (!opened) {
      log.write("ERROR", "open_contact: " + opened.error());
      co_return fail(email ? MessageCode::NoMailApp : MessageCode::WhatsAppFailed);
    }
    co_return kNullReply;
  }

  // Never fails: no chat link, or one too long for a QR code, is null.
  asio::awaitable<CommandReply> contact_qr(CommandCall c) const {
    auto choosing = choose_contacts(*c.e, c.args.opt_text(0));
    ContactChoice choice = co_await std::move(choosing);
    auto link = contacts::whatsapp_link(choice.contacts);
    auto svg = link ? qr_svg(*link, kContactColours) : std::nullopt;
    if (!svg) co_return kNullReply;
    // The SVG contains double quotes, so it is dumped as a JSON string with the escapes that
    // needs; sent raw it would not be valid JSON.
    co_return nlohmann::json(std::move(*svg)).dump();
  }
};

}  // namespace

void add_content_commands(CommandBodies& b, platform::LogSink& log, std::function<std::string()> os_description) {
  // Both closures below share this one object. Its coroutines reach it through their this pointer,
  // so it has to live on the heap under a shared owner and not in this function's frame.
  auto contact = std::make_shared<const ContactBodies>(ContactBodies{log, std::move(os_description)});
  b.async["read_announce"] = read_announce;
  b.async["open_announce_url"] = [&log](CommandCall c) -> asio::awaitable<CommandReply> {
    Engine& e = *c.e;
    const std::string& id = c.args.text(0);
    auto url = co_await e.state.with([&](EngineState& s) -> std::optional<std::string> {
      // The caller sends only an id, and the address comes from the stored announcements that are
      // active at the server's time. An expired id, an unknown one and an item without an address
      // all end in the same failure.
      auto active = announcements::active_announcements(s.settings.announcements, server_now_secs(s, e.ports.clock));
      auto item = announcements::find_announcement_by_id(active, id);
      return item ? item->url : std::nullopt;
    });
    if (!url) co_return fail(MessageCode::OperationFailed);
    co_return open_checked_url(c.app, log, "open_announce_url", *url);
  };
  b.async["open_contact"] = [contact](CommandCall c) { return contact->open_contact(c); };
  b.async["contact_qr"] = [contact](CommandCall c) { return contact->contact_qr(c); };
  b.async["open_showcase"] = [&log](CommandCall c) -> asio::awaitable<CommandReply> {
    auto looking = visible_showcase_items(*c.e, c.args.text(0));
    auto action = co_await std::move(looking);
    // A card whose action is a contact has no address to open, so it is refused like an unknown
    // card.
    const auto* link = action ? std::get_if<showcase::Url>(&*action) : nullptr;
    if (!link) co_return fail(MessageCode::OperationFailed);
    co_return open_checked_url(c.app, log, "open_showcase", link->url);
  };
}

}  // namespace tovan::app
