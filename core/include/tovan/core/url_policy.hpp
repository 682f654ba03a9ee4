#pragma once
// The rules for addresses others read after us. The desktop's opener starts
// whatever handler the system has for a scheme, so only the two kinds the
// program opens pass: https pages and mail links, each written as one plain
// token. A redirect is followed only to an https address whose host every
// reader takes to be the same.

#include <optional>
#include <string>
#include <string_view>

namespace tovan {

enum class UrlKind { WebPage, Mail };

// The kind of an openable address: "https://" with a host, or "mailto:" with
// an address; nothing for any other scheme (matched in lower case only), an
// empty host or address, blanks or control characters.
std::optional<UrlKind> openable_url(std::string_view url);

// The host, lower-cased (ASCII), of an https address a redirect may lead to.
// Nothing for another scheme (matched in lower case only), an empty host, a
// port that is not digits, a backslash, blank or control character anywhere,
// or user-info or an escape in the authority: URL readers differ on where
// such a host starts, and the one that connects may not be the one checked.
std::optional<std::string> redirect_host(std::string_view url);

}  // namespace tovan
