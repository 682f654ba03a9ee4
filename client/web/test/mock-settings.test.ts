import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { mockApi, type MockEnv } from "../src/mock";
import type { View } from "../src/view";

const NOW = Date.UTC(2026, 10, 18, 8, 0, 0);

function env(frag: string, search = ""): MockEnv & { global: Record<string, unknown> } {
  return { hash: () => frag, search, storage: null, now: () => Date.now(), global: {} };
}

beforeEach(() => vi.useFakeTimers({ now: NOW }));
afterEach(() => vi.useRealTimers());

// Runs a call while the fake clock moves, and the phases it pushes.
async function phases(frag: string, ms = 3000) {
  const api = mockApi(env(frag));
  const seen: string[] = [];
  api.onView((v) => {
    const p = `${v.update.phase}${v.update.error ? `:${v.update.error}` : ""}`;
    if (seen.at(-1) !== p) seen.push(p);
  });
  await api.checkUpdate();
  await vi.advanceTimersByTimeAsync(ms);
  return seen;
}

describe("demonstration update check", () => {
  it.each([
    ["", ["checking", "downloading", "ready"]],
    ["settings&check-latest", ["checking", "latest"]],
    ["settings&check-manual", ["checking", "manual"]],
    ["settings&check-failed", ["checking", "failed:network"]],
    ["settings&check-disk", ["checking", "downloading", "failed:disk"]],
    ["settings&check-interrupted", ["checking", "downloading", "interrupted:network"]],
  ])("#%s ends as the word asks", async (frag, want) => {
    expect(await phases(frag)).toEqual(want);
  });

  it("a line test running at start ends three seconds later", async () => {
    const api = mockApi(env("update-ready-busy"));
    const seen: boolean[] = [];
    api.onView((v) => seen.push(v.update.busy));
    expect((await api.getView()).update.busy).toBe(true);
    await vi.advanceTimersByTimeAsync(3000);
    expect(seen).toEqual([false]);
  });
});

describe("demonstration install", () => {
  const install = async (frag: string) => {
    const api = mockApi(env(frag));
    const views: View[] = [];
    api.onView((v) => views.push(v));
    const p = api.installUpdate();
    const out = p.then(
      () => "ok",
      (e) => e as string,
    );
    await vi.advanceTimersByTimeAsync(400);
    return { text: await out, views };
  };
  it.each([
    ["update-ready", "已取消安装"],
    ["update-ready&install-fail", "安装失败：安装程序未能启动。重新下载后再试"],
    ["update-idle", "暂无可安装的更新，先检查更新"],
    ["update-ready-busy", "线路检测完成后可安装"],
  ])("#%s rejects with %s", async (frag, text) => {
    expect((await install(frag)).text).toBe(text);
  });

  it("a rejected installer is deleted and leaves the phase idle", async () => {
    const { text, views } = await install("update-ready&install-verify");
    expect(text).toBe("安装包校验失败，已删除。重新检查更新");
    expect(views.map((v) => [v.update.phase, v.update.version])).toEqual([["idle", null]]);
  });
});

describe("demonstration rules", () => {
  it("refuses what the application refuses, in its words", async () => {
    const api = mockApi(env("rules-full"));
    expect((await api.getView()).rules.custom).toHaveLength(200);
    await expect(api.addRule("site7.example", "direct")).rejects.toBe("这条规则已存在");
    await expect(api.addRule("new.example", "direct")).rejects.toBe("最多 200 条规则");
    await expect(api.addRule("api.tovan.net", "direct")).rejects.toBe("澜栈的服务地址无需添加规则");
    await expect(api.updateRule(200, "new.example", "direct")).rejects.toBe("只支持域名、IP 或 IP 段");
    await api.updateRule(0, "HTTP://New.Example:80/x", "reject");
    expect((await api.getView()).rules.custom[0]).toMatchObject({ value: "new.example", action: "reject", enabled: true });
  });

  it("stores ranges as networks", async () => {
    const api = mockApi(env("rules-empty"));
    await api.addRule("192.168.1.20", "direct");
    await api.addRule("10.1.2.3/8", "proxy");
    expect((await api.getView()).rules.custom.map((r) => [r.value, r.kind])).toEqual([
      ["10.0.0.0/8", "ip"],
      ["192.168.1.20/32", "ip"],
    ]);
  });

  it("under noemit an added rule is kept but not pushed", async () => {
    const api = mockApi(env("rules", "?noemit"));
    const seen: View[] = [];
    api.onView((v) => seen.push(v));
    await api.addRule("new.example", "direct");
    expect(seen).toEqual([]);
    await expect(api.addRule("new.example", "proxy")).rejects.toBe("这条规则已存在");
  });
});

describe("demonstration showcase", () => {
  it("opens only a listed offer with an https address", async () => {
    const e = env("more-url");
    const api = mockApi(e);
    expect((await api.getView()).showcase.map((c) => [c.id, c.action])).toEqual([
      ["tovan-mobile", "url"],
      ["tovan-team", "contact"],
      ["x-plain", "url"],
    ]);
    await api.openShowcase("tovan-mobile");
    expect(e.global.__opened).toBe("https://tovan-demo.com/mobile");
    for (const id of ["tovan-team", "x-plain", "gone"])
      await expect(api.openShowcase(id)).rejects.toBe("操作失败。稍后重试，或联系团队");
    // an offer the view no longer lists is not opened
    await expect(mockApi(env("more")).openShowcase("tovan-mobile")).rejects.toBe("操作失败。稍后重试，或联系团队");
  });
});

describe("demonstration failures picked by words", () => {
  it("autostart-fail and site-fail answer with the application's texts and change nothing", async () => {
    const e = env("settings&autostart-fail&site-fail");
    const api = mockApi(e);
    await expect(api.setAutostart(false)).rejects.toBe("开机启动设置失败。稍后在设置中重试");
    expect((await api.getView()).autostart).toBe(true);
    await expect(api.openSite("terms")).rejects.toBe("无法打开浏览器。复制网址后在浏览器中打开");
    expect(e.global.__opened).toBeUndefined();
  });

  it("rules-notice keeps every rule change and sets the notice", async () => {
    const api = mockApi(env("rules&rules-notice"));
    await api.setSmart(false);
    const v = await api.getView();
    expect([v.rules.smart, v.notice]).toEqual([false, "规则已保存，重新连接后生效"]);
  });
});
