// Opening pages of the product site. Addresses go to the window's URL opener,
// never a shell, and only when they are https.

#include "tovan/app/commands/bodies.hpp"
#include "tovan/core/contact_links.hpp"
#include "tovan/core/messages.hpp"
#include "tovan/platform/log.hpp"

namespace tovan::app {

bool openable_url(std::string_view url) {
  constexpr std::string_view https = "https://";
  if (url.size() <= https.size() || url.substr(0, https.size()) != https) return false;
  // No blanks or control characters: the opener hands the text on as is.
  for (unsigned char ch : url) {
    if (ch <= 0x20 || ch == 0x7f) return false;
  }
  return true;
}

CommandReply open_checked_url(AppPort& app, platform::LogSink& log, std::string_view label, std::string_view url) {
  if (!openable_url(url)) return tl::unexpected(message_text(MessageCode::OperationFailed));
  auto opened = app.open_url(url);
  if (!opened) {
    log.write("ERROR", std::string(label) + ": " + opened.error());
    return tl::unexpected(message_text(MessageCode::BrowserFailed));
  }
  return std::string("null");
}

void add_site_commands(CommandBodies& b, platform::LogSink& log) {
  b.sync["open_site"] = [&log](CommandCall c) -> CommandReply {
    const auto& page = c.args.opt_text(0);
    auto url = contacts::site_page_url(page ? std::optional<std::string_view>(*page) : std::nullopt);
    if (!url) return tl::unexpected(message_text(MessageCode::OperationFailed));
    return open_checked_url(c.app, log, "open_site", *url);
  };
}

}  // namespace tovan::app
