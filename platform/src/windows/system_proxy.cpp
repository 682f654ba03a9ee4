#include "tovan/platform/system_proxy.hpp"

#include <windows.h>
#include <wininet.h>

#include <fmt/format.h>

namespace tovan::platform {

void WinInetProxyNotifier::settings_changed() {
  // "Changed" makes the library drop what it read; "refresh" makes it and
  // the programs listening read the values again.
  const std::pair<DWORD, std::string_view> options[] = {{INTERNET_OPTION_SETTINGS_CHANGED, "settings changed"},
                                                        {INTERNET_OPTION_REFRESH, "refresh"}};
  for (const auto& [option, name] : options) {
    if (::InternetSetOptionW(nullptr, option, nullptr, 0)) continue;
    const OsError error{static_cast<std::uint32_t>(::GetLastError())};
    log_.write(kLevelError, fmt::format("proxy settings notification ({}) refused: {}", name, error.text()));
  }
}

}  // namespace tovan::platform
