// The page inside a stand-in application: a bridge object that answers
// commands from a script and pushes events on demand.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { defaultView } from "../src/mock";
import type { View } from "../src/view";
import { appPage, calls, fire, idle, settled, startHarness, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(() => h?.close());

const inApp = (view: View) =>
  appPage(h, view, {
    open_announce_url: { err: "无法打开浏览器。复制网址后在浏览器中打开" },
    share: { err: "os error 5: C:\\x" },
  });
const base = () => defaultView(Math.floor(Date.now() / 1000), Date.now());

describe("inside the application", () => {
  it("draws the view it is given and replaces it whole on each view event", async () => {
    const p = await inApp(base());
    expect(await p.locator(".app").getAttribute("data-s")).toBe("on");
    const next = base();
    next.status = { kind: { kind: "off" }, color: "grey", title: "未连接", line: "未连接", on: false };
    next.announcements = [];
    next.announce_top = null;
    await fire(p, "view", next);
    await expect.poll(() => p.locator(".app").getAttribute("data-s")).toBe("off");
    expect(await p.locator(".ann").count()).toBe(0);
    await h.done(p);
  });

  it("open-announce switches to home and opens the sheet; closing marks the unread ones read", async () => {
    const v = base();
    v.announcements = [
      { id: "a", date: null, text: "<b>不是标记</b>", level: "info", has_url: true, unread: true },
      { id: "b", date: "2026-11-01", text: "第二条", level: "warn", has_url: false, unread: false },
    ];
    v.announce_top = "a";
    v.announcements_expired = [];
    const p = await inApp(v);
    await p.locator(".dock button", { hasText: "账户" }).click();
    await fire(p, "open-announce");
    await p.locator(".sheet").waitFor();
    expect(await p.locator(".dock button.on").textContent()).toBe("首页");
    // service text stays text
    expect(await p.locator(".sheet .ann-detail p").first().textContent()).toBe("<b>不是标记</b>");
    expect(await p.locator(".sheet .ann-detail b").count()).toBe(0);
    expect(await p.locator(".sheet time").count()).toBe(1);
    await p.getByRole("button", { name: "查看详情" }).click();
    await expect.poll(() => p.locator(".toast.on").textContent()).toBe("无法打开浏览器。复制网址后在浏览器中打开");
    await p.keyboard.press("Escape");
    await expect.poll(() => p.locator(".sheet").count()).toBe(0);
    const sent = await calls(p);
    expect(sent).toContainEqual(["open_announce_url", { id: "a" }]);
    expect(sent).toContainEqual(["read_announce", { ids: ["a"] }]);
    // read_announce re-fetches the view
    const after = sent.findIndex(([c]) => c === "read_announce");
    expect(sent.slice(after + 1).map(([c]) => c)).toContain("get_view");
    await h.done(p);
  });

  it("closing a sheet whose rows are all read sends nothing", async () => {
    const v = base();
    v.announcements = v.announcements.map((a) => ({ ...a, unread: false }));
    const p = await inApp(v);
    await p.locator(".ann").click();
    await p.getByRole("button", { name: "关闭", exact: true }).last().click();
    expect((await calls(p)).map(([c]) => c)).not.toContain("read_announce");
    await h.done(p);
  });

  it("the window buttons, share errors and the switch go through the bridge", async () => {
    const p = await inApp(base());
    await p.getByRole("button", { name: "最小化" }).click();
    await p.getByRole("button", { name: "关闭到托盘" }).click();
    await p.getByRole("button", { name: "在手机上使用" }).click();
    await expect.poll(() => p.locator(".toast.on").textContent()).toBe("操作失败。稍后重试，或联系团队");
    await p.getByRole("switch", { name: "断开连接" }).click();
    await expect
      .poll(async () => (await calls(p)).filter(([c]) => c !== "get_view"))
      .toEqual([
        ["window:minimize", { label: "main" }],
        ["window:hide", { label: "main" }],
        ["share", {}],
        ["set_on", { on: false }],
      ]);
    await h.done(p);
  });

  it("a pending notice shows once and is cleared; an update becoming ready is announced", async () => {
    const v = base();
    v.notice = "澜栈上次意外退出，已自动恢复";
    const p = await inApp(v);
    await expect.poll(() => p.locator(".toast.on").textContent()).toBe("澜栈上次意外退出，已自动恢复");
    expect(await calls(p)).toContainEqual(["clear_notice", {}]);
    const ready = base();
    ready.update = { ...ready.update, phase: "ready", version: "1.2.0", percent: 100 };
    await fire(p, "view", ready);
    await expect.poll(() => p.locator(".toast.on").textContent()).toBe("新版本 1.2.0 已下载 · 在设置中安装");
    expect(await p.locator(".tab-dot").count()).toBe(1);
    await h.done(p);
  });

  it("a home start loads no flow met on demand; the contacts sheet loads its own when opened", async () => {
    const loaded: string[] = [];
    const onDemand = /\/assets\/(consent|welcome|guide|coach|firstrun|trial|findid|contacts|announce-sheet)-[\w-]{8}\.(js|css)$/;
    const p = await appPage(h, base(), {}, "", {
      before: async (page) => {
        page.on("request", (r) => {
          if (onDemand.test(r.url())) loaded.push(new URL(r.url()).pathname.replace(/-[\w-]{8}\./, "."));
        });
      },
    });
    await p.locator("[data-coach=power]").waitFor();
    await idle(p);
    expect(loaded).toEqual([]);
    await p.locator(".dock button", { hasText: "设置" }).click();
    await p.getByRole("button", { name: /联系团队/ }).first().click();
    await p.locator(".sheet").waitFor();
    expect(loaded.sort()).toEqual(["/assets/contacts.css", "/assets/contacts.js"]);
    await h.done(p);
  });

  it.each([
    ["the rule editor", "规则", ".sec .act"],
    ["the saved-ID sheet", "账户", ".sub-row .row-main >> nth=0"],
  ])("a toast over %s covers none of its controls or lines", async (_, tab, opener) => {
    const p = await inApp(base());
    await p.locator(".dock button", { hasText: tab }).click();
    await p.locator(opener).click();
    await p.locator(".sheet").waitFor();
    const v = base();
    v.notice = "澜栈上次意外退出，已自动恢复";
    await fire(p, "view", v);
    await expect.poll(() => p.locator(".toast.on").textContent()).toBe(v.notice);
    await settled(p);
    const covered = await p.evaluate(() => {
      const t = document.querySelector(".toast")!.getBoundingClientRect();
      const parts = document.querySelectorAll(".sheet :is(button, input, label, .label, .note, .sh-head)");
      return [...parts]
        .filter((el) => {
          const r = el.getBoundingClientRect();
          return r.width > 0 && r.left < t.right && t.left < r.right && r.top < t.bottom && t.top < r.bottom;
        })
        .map((el) => el.textContent);
    });
    expect(covered).toEqual([]);
    await h.done(p);
  });

  it("a notice pending at the consent screen is shown there before it is cleared", async () => {
    const v = base();
    v.consent_needed = true;
    v.notice = "澜栈上次意外退出，已自动恢复";
    const p = await appPage(h, v, {}, "", { ready: ".page-terms" });
    await expect.poll(() => p.locator(".page-terms ~ .toast.on").textContent()).toBe("澜栈上次意外退出，已自动恢复");
    expect(await calls(p)).toContainEqual(["clear_notice", {}]);
    await h.shot(p, "consent-notice");
    await h.done(p);
  });

  it("a hidden window runs no timer for the connected time, and shows the right time the moment it shows", async () => {
    const v = base();
    v.connected_since_ms = Date.now() - 5000;
    // The window's visibility as the web view reports it, the page's clock
    // moved on by hand, and the intervals the page keeps running.
    const p = await appPage(h, v, {}, "", {
      before: async (page) => {
        await page.addInitScript(() => {
          const w = window as unknown as Record<string, unknown>;
          let state: DocumentVisibilityState = "visible";
          Object.defineProperty(document, "visibilityState", { get: () => state });
          Object.defineProperty(document, "hidden", { get: () => state === "hidden" });
          w.__show = (s: DocumentVisibilityState) => {
            state = s;
            document.dispatchEvent(new Event("visibilitychange"));
          };
          let skew = 0;
          const now = Date.now.bind(Date);
          Date.now = () => now() + skew;
          w.__skip = (ms: number) => (skew += ms);
          const live = new Set<unknown>();
          const set = window.setInterval.bind(window);
          const clear = window.clearInterval.bind(window);
          window.setInterval = ((fn: TimerHandler, ms?: number) => {
            const id = set(fn, ms);
            live.add(id);
            return id;
          }) as typeof window.setInterval;
          window.clearInterval = ((id?: number) => {
            live.delete(id);
            clear(id);
          }) as typeof window.clearInterval;
          w.__intervals = () => live.size;
        });
      },
    });
    const page = <T,>(name: string, arg?: unknown) =>
      p.evaluate(([n, a]) => (window as unknown as Record<string, (x: unknown) => T>)[n as string](a), [name, arg]);
    const elapsed = () => p.locator(".hb-nums > div").nth(1).locator("b").textContent();
    await expect.poll(() => page<number>("__intervals")).toBe(1);
    await page("__show", "hidden");
    expect(await page<number>("__intervals")).toBe(0);
    await page("__skip", 60_000);
    await page("__show", "visible");
    await expect.poll(elapsed).toMatch(/^1:0\d$/);
    expect(await page<number>("__intervals")).toBe(1);
    await p.close();
  });

  it("the band takes the state's colour, at once on another page", async () => {
    const p = await inApp(base());
    const band = () => p.locator(".band-bg").evaluate((el) => getComputedStyle(el).backgroundColor);
    await expect.poll(band).toBe("rgb(38, 122, 66)");
    expect(await p.locator(".app").getAttribute("data-ink")).toBe("on");
    await p.locator(".dock button", { hasText: "规则" }).click();
    const failed = base();
    failed.core_failed = true;
    await fire(p, "view", failed);
    expect(await band()).toBe("rgb(251, 228, 224)");
    expect(await p.locator(".app").getAttribute("data-ink")).toBe("failed");
    await h.done(p);
  });
});
