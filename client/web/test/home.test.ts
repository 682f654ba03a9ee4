import { describe, expect, it } from "vitest";
import { bandColors, homeState, inverseBandEase, type HomeState } from "../src/home";
import { defaultView } from "../src/mock";
import type { StatusLine, View } from "../src/view";

const NOW = 1_800_000_000_000;

type Patch = Partial<Omit<View, "status">> & { status?: Partial<StatusLine> };

function view(patch: Patch): View {
  const v = defaultView(NOW / 1000, NOW);
  const { status, ...rest } = patch;
  return { ...v, ...rest, status: { ...v.status, ...status } };
}

const off = (on: boolean) => ({ kind: { kind: "off" as const }, color: "grey" as const, title: "未连接", line: "未连接", on });
const connecting = { kind: { kind: "connecting" as const }, color: "grey" as const, title: "正在连接", line: "正在准备连接", on: true };
const retrying = {
  kind: { kind: "retrying" as const },
  color: "yellow" as const,
  title: "正在优化线路",
  line: "正在切换到更稳定的线路",
  on: true,
};
const locked = {
  kind: { kind: "locked" as const, reason: "expired" as const },
  color: "red" as const,
  title: "有效期已结束",
  line: "续用后就能继续连接",
  on: true,
};
const err = (text: string) => ({ code: "sub_network", text, at: 1 });

type Want = Partial<HomeState>;
// A row's whole record: the keys it leaves out keep their defaults.
const full = (want: Want): Want => ({ edge: "", cap: "", live: true, nums: false, ...want });

describe("homeState", () => {
  it.each<[string, Patch, Want]>([
    // 1 locked wins over everything
    [
      "locked",
      { status: locked, core_failed: true, offline: true },
      full({ s: "locked", title: "有效期已结束", line: "续用后就能继续连接", glyph: "lock", live: false }),
    ],
    // 2 failed core wins over offline and the helper rows
    [
      "core failed over offline and helper",
      { status: off(true), core_failed: true, offline: true, helper: "stopped" },
      full({ s: "failed", title: "连接组件启动失败", line: "5 分钟内失败 3 次，已停止自动重试", glyph: "alert", live: false }),
    ],
    // 3 offline wins over the helper rows
    [
      "offline, wish on, helper stopped",
      { status: retrying, offline: true, helper: "stopped" },
      full({ s: "off", title: "本机网络不可用", line: "网络恢复后自动连接", glyph: "stop", cap: "点按停止" }),
    ],
    ["offline, wish off", { status: off(false), offline: true }, { s: "off", glyph: "power", cap: "" }],
    // 4 helper stopped while switched on
    [
      "helper stopped",
      { status: connecting, helper: "stopped" },
      full({ s: "connecting", edge: "dash", title: "后台服务未运行", line: "正在启动后台服务", glyph: "stop", cap: "点按取消" }),
    ],
    ["helper stopped, wish off", { status: off(false), helper: "stopped" }, { s: "off", title: "未连接" }],
    // 5 connecting: line from the helper, the last error, or the stage text
    [
      "helper starting",
      { status: { ...off(true) }, helper: "starting", last_error: err("x") },
      full({ s: "connecting", edge: "dash", title: "正在连接", line: "正在启动后台服务", glyph: "stop", cap: "点按取消" }),
    ],
    ["connecting with an error", { status: connecting, last_error: err("无法连接服务，正在重试") }, { s: "connecting", line: "无法连接服务，正在重试" }],
    ["connecting with an empty error", { status: connecting, last_error: err("") }, { s: "connecting", line: "" }],
    ["connecting with the stage text", { status: connecting }, { s: "connecting", line: "正在准备连接" }],
    // 6 retrying
    [
      "retrying",
      { status: retrying },
      full({ s: "measuring", edge: "dash", title: "正在优化线路", line: "正在切换到更稳定的线路", glyph: "stop", cap: "点按停止", nums: true }),
    ],
    // 7 connected while measuring
    [
      "connected yellow",
      { status: { color: "yellow", line: "正在检测线路" } },
      full({ s: "measuring", edge: "dots", title: "已连接", line: "正在测速，挑选更快的线路", glyph: "power", cap: "点按断开", nums: true }),
    ],
    // 8 connected
    ["connected green", {}, full({ s: "on", title: "已连接", line: "可以正常使用", glyph: "power", cap: "点按断开", nums: true })],
    ["connected red stays on", { status: { color: "red", line: "x" } }, { s: "on", line: "x" }],
    // 9 switched off after a failure
    [
      "off with an error",
      { status: off(false), last_error: err("线路暂时连不上，正在重试") },
      full({ s: "failed", title: "没有连上", line: "线路暂时连不上，正在重试", glyph: "alert", live: false }),
    ],
    ["off with an empty error", { status: off(false), last_error: err("") }, { s: "failed", line: "请检查网络后重试" }],
    // 10 otherwise
    ["off", { status: off(false) }, full({ s: "off", title: "未连接", line: "点按开始连接", glyph: "power" })],
    ["off with the wish on", { status: off(true) }, { s: "off", title: "未连接", glyph: "power", live: true }],
  ])("%s", (_name, patch, want) => {
    const got = homeState(view(patch));
    for (const [k, v] of Object.entries(want)) expect(got[k as keyof HomeState], k).toEqual(v);
  });

  it("states of equal band colour share it", () => {
    expect(bandColors.off).toBe(bandColors.connecting);
    expect(bandColors.failed).toBe(bandColors.locked);
  });
});

describe("inverseBandEase", () => {
  // The band's easing curve: progress at a given fraction of the time.
  const ease = (x: number) => {
    const b = (u: number, p1: number, p2: number) => 3 * p1 * u * (1 - u) ** 2 + 3 * p2 * u ** 2 * (1 - u) + u ** 3;
    let lo = 0;
    let hi = 1;
    for (let i = 0; i < 60; i++) {
      const m = (lo + hi) / 2;
      if (b(m, 0.85, 0.15) < x) lo = m;
      else hi = m;
    }
    return b(lo, 0, 1);
  };

  it.each([
    [0, 0],
    [0.5, 0.5],
    [1, 1],
  ])("inverseBandEase(%d) = %d", (t, want) => {
    expect(inverseBandEase(t)).toBeCloseTo(want, 6);
  });

  it.each([0.01, 0.1, 0.25, 0.4, 0.6, 0.75, 0.9, 0.99])("undoes the band easing at %d", (t) => {
    expect(ease(inverseBandEase(t))).toBeCloseTo(t, 6);
  });

  it("the curve is steep in the middle: small progress needs much of the time", () => {
    expect(inverseBandEase(0.1)).toBeGreaterThan(0.3);
    expect(inverseBandEase(0.9)).toBeLessThan(0.7);
  });
});
