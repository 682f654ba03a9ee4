#pragma once
// The fixed user-facing failure texts, chosen by code so that every caller
// words the same failure the same way.

#include <cstdint>
#include <string>

namespace tovan {

enum class MessageCode : std::uint8_t {
  NetworkUnavailable = 0,
  InvalidServiceId = 1,
  SaveFailed = 2,
  SavedIdsUnreadable = 3,
  NoServiceId = 4,
  HelperDeclined = 5,
  HelperInstallFailed = 6,
  ContactsSoon = 7,
  BrowserFailed = 8,
  NoMailApp = 9,
  WhatsAppFailed = 10,
  ProxyRestoreFailed = 11,
  AutostartFailed = 12,
  UpdateWaitsForLineCheck = 13,
  NoUpdateReady = 14,
  UpdateDirFailed = 15,
  UpdateVerifyFailed = 16,
  InstallCancelled = 17,
  InstallerFailed = 18,
  OperationFailed = 19,
};

inline constexpr int kMessageCount = 20;

// A fresh copy of the code's text. Codes outside the table give the text of
// OperationFailed.
std::string message_text(MessageCode code);

}  // namespace tovan
