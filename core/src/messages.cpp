/*
 * Turns a message code into the Chinese text shown to the user, by using its numeric value as an
 * index.
 */
#include "tovan/core/messages.hpp"

#include <array>
#include <string_view>

namespace tovan {

namespace {

// Entries must stay in the order of the MessageCode values; the last one also answers any code
// beyond the table.
constexpr std::array<std::string_view, kMessageCount> kTexts = {
    "无法连接服务：网络不可用。检查网络后重试",
    "服务 ID 无效，请检查后重新输入",
    "保存失败：无法写入本地文件。重新导入后再试",
    "暂时读不到已保存的服务 ID，已保存的不会丢失。重启电脑后再试",
    "还没有服务 ID，请先添加",
    "已取消授权，后台服务未安装",
    "后台服务安装失败。重启电脑后再试",
    "联系方式即将开放",
    "无法打开浏览器。复制网址后在浏览器中打开",
    "没有找到邮件应用。复制邮箱后手动发送",
    "无法打开 WhatsApp。扫码或复制号码",
    "系统代理恢复失败。断开后重新连接",
    "开机启动设置失败。稍后在设置中重试",
    "线路检测完成后可安装",
    "暂无可安装的更新，先检查更新",
    "安装失败：无法创建更新目录",
    "安装包校验失败，已删除。重新检查更新",
    "已取消安装",
    "安装失败：安装程序未能启动。重新下载后再试",
    "操作失败。稍后重试，或联系团队",
};

}  // namespace

std::string message_text(MessageCode code) {
  const auto i = static_cast<std::size_t>(code);
  return std::string(i < kTexts.size() ? kTexts[i] : kTexts.back());
}

}  // namespace tovan
