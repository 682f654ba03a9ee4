// Opening pages of the product site. Addresses go to the window's URL opener,
// never a shell, and only when they are https pages.

#include "tovan/app/commands/bodies.hpp"
#include "tovan/core/contact_links.hpp"
#include "tovan/core/messages.hpp"
#include "tovan/core/url_policy.hpp"
#include "tovan/platform/log.hpp"

namespace tovan::app {

CommandReply open_checked_url(AppPort& app, platform::LogSink& log, std::string_view label, std::string_view url) {
  if (openable_url(url) != UrlKind::WebPage) return tl::unexpected(message_text(MessageCode::OperationFailed));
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
