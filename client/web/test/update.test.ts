import { describe, expect, it } from "vitest";
import { updateSheetModel, versionLine } from "../src/update";
import type { UpdatePhase, UpdateView } from "../src/view";

const u = (phase: UpdatePhase, more: Partial<UpdateView> = {}): UpdateView => ({
  phase,
  current: "1.1.4",
  version: phase === "downloading" || phase === "ready" ? "1.2.0" : null,
  percent: phase === "downloading" ? 62 : 0,
  busy: false,
  error: null,
  ...more,
});

const summary = (v: UpdateView, asked = false) => {
  const m = updateSheetModel(v, asked);
  return [m.title, m.notes.join("|"), m.buttons.map((b) => `${b.pri ? "*" : ""}${b.label}:${b.action}`).join(" ")];
};

describe("update sheet by phase", () => {
  it.each<[string, UpdateView, boolean, string[]]>([
    ["checking", u("checking"), false, ["正在检查更新", "", ""]],
    ["idle right after asking", u("idle"), true, ["正在检查更新", "", ""]],
    // nothing runs: a new check is offered instead of a sheet without buttons
    ["idle with nothing asked", u("idle"), false, ["检查更新", "当前版本 1.1.4", "关闭:close *检查更新:check"]],
    ["latest", u("latest"), false, ["已是最新版本", "当前版本 1.1.4", "*关闭:close"]],
    ["downloading", u("downloading"), false, ["发现新版本 1.2.0", "", "在后台继续:close"]],
    [
      "ready",
      u("ready"),
      false,
      ["新版本 1.2.0 已下载", "安装时会短暂断开网络，并需要 Windows 管理员确认；完成后澜栈会自动重新打开并连接", "稍后安装:close *现在安装:install"],
    ],
    ["interrupted", u("interrupted", { error: "network" }), false, ["下载中断", "已下载部分已保留，稍后自动继续", "关闭:close *继续下载:check"]],
    ["manual", u("manual"), false, ["需要手动更新", "当前版本 1.1.4 不支持在线更新", "关闭:close *打开官网下载:site"]],
    ["off", u("off"), false, ["检查更新", "在线更新即将开放 · 当前版本 1.1.4", "*关闭:close"]],
    ["failed verify", u("failed", { error: "verify" }), false, ["安装包校验失败", "安装包校验失败，已删除。当前连接不受影响", "关闭:close *重新检查:check"]],
    ["failed disk", u("failed", { error: "disk" }), false, ["下载失败", "磁盘空间不足或无法写入。清理磁盘后重新检查", "关闭:close *重新检查:check"]],
    [
      "failed without a reason",
      u("failed"),
      false,
      ["检查更新失败", "无法连接更新服务器。当前连接不受影响，12 小时后自动重试", "关闭:close *重新检查:check"],
    ],
    ["an unknown phase is a failure", u("weird" as UpdatePhase, { error: "network" }), false, ["检查更新失败", "无法连接更新服务器。当前连接不受影响，12 小时后自动重试", "关闭:close *重新检查:check"]],
  ])("%s", (_, v, asked, want) => {
    expect(summary(v, asked)).toEqual(want);
  });

  it("warns while a line test runs and only in ready", () => {
    expect(updateSheetModel(u("ready", { busy: true }), false).warn).toBe("线路检测完成后可安装");
    expect(updateSheetModel(u("ready"), false).warn).toBeNull();
    expect(updateSheetModel(u("downloading", { busy: true }), false).warn).toBeNull();
  });

  it("only a download shows progress; every phase but checking can be left or retried", () => {
    const phases: UpdatePhase[] = ["idle", "off", "downloading", "ready", "latest", "manual", "failed", "interrupted"];
    for (const p of phases) {
      const m = updateSheetModel(u(p), false);
      expect(m.progress, p).toBe(p === "downloading");
      expect(m.buttons.length, p).toBeGreaterThan(0);
    }
  });
});

describe("version row line", () => {
  it.each<[UpdateView, string | null]>([
    [u("ready"), "新版本 1.2.0 已下载"],
    [u("downloading"), "正在下载新版本 62%"],
    [u("checking"), "正在检查更新"],
    [u("latest"), null],
    [u("failed"), null],
  ])("%j", (v, line) => {
    expect(versionLine(v)).toBe(line);
  });
});
