/*
 * Pins the text that each message code gives the user. One table pairs codes with exact strings
 * and is walked by index, so order, wording and byte length are checked in the same pass. Two
 * short tests add what a caller can rely on: changing a returned string does not affect the next
 * call, and a value beyond the table still gives a message.
 */
#include "tovan/core/messages.hpp"

#include <gtest/gtest.h>

namespace tovan {
namespace {

TEST(MessageText, EveryCodeHasItsExactText) {
  const std::pair<MessageCode, const char*> cases[] = {
      {MessageCode::NetworkUnavailable, "无法连接服务：网络不可用。检查网络后重试"},
      {MessageCode::InvalidServiceId, "服务 ID 无效，请检查后重新输入"},
      {MessageCode::SaveFailed, "保存失败：无法写入本地文件。重新导入后再试"},
      {MessageCode::SavedIdsUnreadable, "暂时读不到已保存的服务 ID，已保存的不会丢失。重启电脑后再试"},
      {MessageCode::NoServiceId, "还没有服务 ID，请先添加"},
      {MessageCode::HelperDeclined, "已取消授权，后台服务未安装"},
      {MessageCode::HelperInstallFailed, "后台服务安装失败。重启电脑后再试"},
      {MessageCode::ContactsSoon, "联系方式即将开放"},
      {MessageCode::BrowserFailed, "无法打开浏览器。复制网址后在浏览器中打开"},
      {MessageCode::NoMailApp, "没有找到邮件应用。复制邮箱后手动发送"},
      {MessageCode::WhatsAppFailed, "无法打开 WhatsApp。扫码或复制号码"},
      {MessageCode::ProxyRestoreFailed, "系统代理恢复失败。断开后重新连接"},
      {MessageCode::AutostartFailed, "开机启动设置失败。稍后在设置中重试"},
      {MessageCode::UpdateWaitsForLineCheck, "线路检测完成后可安装"},
      {MessageCode::NoUpdateReady, "暂无可安装的更新，先检查更新"},
      {MessageCode::UpdateDirFailed, "安装失败：无法创建更新目录"},
      {MessageCode::UpdateVerifyFailed, "安装包校验失败，已删除。重新检查更新"},
      {MessageCode::InstallCancelled, "已取消安装"},
      {MessageCode::InstallerFailed, "安装失败：安装程序未能启动。重新下载后再试"},
      {MessageCode::OperationFailed, "操作失败。稍后重试，或联系团队"},
  };
  // UTF-8 byte lengths in code order: a slip between ASCII and full-width
  // punctuation changes them.
  const std::size_t lengths[] = {60, 43, 63, 87, 33, 39, 48, 24, 60, 54,
                                 45, 48, 51, 30, 42, 39, 54, 15, 63, 45};
  // Stops before the loop on a mismatch: the loop visits only listed rows, so a code missing from
  // the table would otherwise go unnoticed.
  ASSERT_EQ(std::size(cases), static_cast<std::size_t>(kMessageCount));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Codes must count up from 0 in table order, because the lengths are matched by position
    // alone.
    EXPECT_EQ(static_cast<std::size_t>(cases[i].first), i);
    EXPECT_EQ(message_text(cases[i].first), cases[i].second) << "code " << i;
    // For NoServiceId, five characters, a space and ID, a full-width comma and four characters
    // give 15 + 3 + 3 + 12 = 33 bytes.
    EXPECT_EQ(message_text(cases[i].first).size(), lengths[i]) << "code " << i;
  }
}

TEST(MessageText, ReturnsAFreshCopy) {
  std::string first = message_text(MessageCode::ContactsSoon);
  first += "x";
  EXPECT_EQ(message_text(MessageCode::ContactsSoon), "联系方式即将开放");
}

TEST(MessageText, CodeOutsideTheTableGivesTheGeneralFailure) {
  EXPECT_EQ(message_text(static_cast<MessageCode>(200)),
            message_text(MessageCode::OperationFailed));
}

}  // namespace
}  // namespace tovan
