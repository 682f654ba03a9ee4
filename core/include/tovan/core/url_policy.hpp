#pragma once
// The one rule for addresses the program hands to the desktop's opener. The
// opener starts whatever handler the system has for a scheme, so only the two
// kinds the program opens pass: https pages and mail links, each written as
// one plain token.

#include <optional>
#include <string_view>

namespace tovan {

enum class UrlKind { WebPage, Mail };

// The kind of an openable address: "https://" with a host, or "mailto:" with
// an address; nothing for any other scheme (matched in lower case only), an
// empty host or address, blanks or control characters.
std::optional<UrlKind> openable_url(std::string_view url);

}  // namespace tovan
