#pragma once
// The support contacts document, its cleaning, the built-in fallback and the
// mail and chat links the user opens.

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "tovan/core/contacts.hpp"
#include "tovan/core/endpoints.hpp"

namespace tovan::contacts {

// Settings of this build: the support channels used when the service gave
// none, and the hosts the links point at.
inline constexpr std::string_view kBuiltinDocument =
    R"({"email":"support@tovan.app","whatsapp":"+85251234567","whatsapp_text":"你好，我想咨询澜栈"})";
inline constexpr std::string_view kSiteBase = "https://" TOVAN_SITE_HOST;
inline constexpr std::string_view kChatHost = "wa.me";
inline constexpr std::size_t kMaxMailLink = 1800;

enum class MessageKind { Problem, Renewal };

tl::expected<Contacts, std::string> parse_contacts_feed(std::string_view body);
Contacts normalize_contacts(const Contacts& c);
Contacts default_contacts();
bool valid_contact_email(std::string_view text);
std::optional<std::string> phone_digits(std::string_view text);
std::string mail_subject(std::optional<std::string_view> purpose);
std::string contact_message_body(MessageKind kind, std::optional<std::string_view> id_tail, std::string_view os,
                                 std::string_view version);
std::optional<std::string> contact_link(const Contacts& c, std::string_view subject, std::string_view body);
std::optional<std::string> whatsapp_link(const Contacts& c);
std::optional<std::string> site_page_url(std::optional<std::string_view> page);

// UTF-8 bytes; letters, digits and -._~ stay, every other byte is %XX.
std::string percent_encode(std::string_view text);

}  // namespace tovan::contacts
