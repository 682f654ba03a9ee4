// What the update sheet and the settings' version row show for each phase of
// the view's update record.
import type { UpdatePhase, UpdateView } from "./view";

export type UpdateAction = "close" | "check" | "install" | "site";

export interface UpdateButton {
  label: string;
  action: UpdateAction;
  pri: boolean;
}

export interface UpdateSheetModel {
  title: string;
  notes: string[];
  progress: boolean;
  warn: string | null;
  buttons: UpdateButton[];
}

// Phases in which the version row's button starts a new check.
export const CHECK_PHASES: UpdatePhase[] = ["idle", "latest", "failed", "interrupted", "manual"];

const close = (label = "关闭", pri = false): UpdateButton => ({ label, action: "close", pri });
const pri = (label: string, action: UpdateAction): UpdateButton => ({ label, action, pri: true });

const FAILED: Record<string, { title: string; note: string }> = {
  verify: { title: "安装包校验失败", note: "安装包校验失败，已删除。当前连接不受影响" },
  disk: { title: "下载失败", note: "磁盘空间不足或无法写入。清理磁盘后重新检查" },
  other: { title: "检查更新失败", note: "无法连接更新服务器。当前连接不受影响，12 小时后自动重试" },
};

// `asked`: this sheet has asked for a check that no view has answered yet.
// An idle phase otherwise means nothing runs (for instance after a rejected
// installer), so the sheet offers a new check instead of waiting for ever.
export function updateSheetModel(u: UpdateView, asked: boolean): UpdateSheetModel {
  const m: UpdateSheetModel = { title: "", notes: [], progress: false, warn: null, buttons: [] };
  switch (u.phase) {
    case "checking":
      return { ...m, title: "正在检查更新" };
    case "idle":
      if (asked) return { ...m, title: "正在检查更新" };
      return { ...m, title: "检查更新", notes: [`当前版本 ${u.current}`], buttons: [close(), pri("检查更新", "check")] };
    case "latest":
      return { ...m, title: "已是最新版本", notes: [`当前版本 ${u.current}`], buttons: [close("关闭", true)] };
    case "downloading":
      return { ...m, title: `发现新版本 ${u.version ?? ""}`, progress: true, buttons: [close("在后台继续")] };
    case "ready":
      return {
        ...m,
        title: `新版本 ${u.version ?? ""} 已下载`,
        notes: ["安装时会短暂断开网络，并需要 Windows 管理员确认；完成后澜栈会自动重新打开并连接"],
        warn: u.busy ? "线路检测完成后可安装" : null,
        buttons: [close("稍后安装"), pri("现在安装", "install")],
      };
    case "interrupted":
      return { ...m, title: "下载中断", notes: ["已下载部分已保留，稍后自动继续"], buttons: [close(), pri("继续下载", "check")] };
    case "manual":
      return {
        ...m,
        title: "需要手动更新",
        notes: [`当前版本 ${u.current} 不支持在线更新`],
        buttons: [close(), pri("打开官网下载", "site")],
      };
    case "off":
      return { ...m, title: "检查更新", notes: [`在线更新即将开放 · 当前版本 ${u.current}`], buttons: [close("关闭", true)] };
    default: {
      const f = FAILED[u.error ?? ""] ?? FAILED.other;
      return { ...m, title: f.title, notes: [f.note], buttons: [close(), pri("重新检查", "check")] };
    }
  }
}

// The version row's small line.
export function versionLine(u: UpdateView): string | null {
  if (u.phase === "ready") return `新版本 ${u.version ?? ""} 已下载`;
  if (u.phase === "downloading") return `正在下载新版本 ${u.percent}%`;
  if (u.phase === "checking") return "正在检查更新";
  return null;
}
