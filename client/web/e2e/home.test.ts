import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { idle, SHOTS, startHarness, stepping, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
  console.log(`screenshots: ${SHOTS}`);
});
afterAll(() => h?.close());

const state = (p: Page) => p.locator(".app").getAttribute("data-s");
const elapsed = (p: Page) => p.locator(".hb-nums > div").nth(1).locator("b").textContent();

describe("home", () => {
  it("from #off the switch goes through connecting and measuring to connected, and the time ticks", async () => {
    // The demonstration backend connects on the page's clock.
    const p = await h.page("/#off", { clock: true });
    await expect.poll(() => state(p)).toBe("off");
    await p.evaluate(() => {
      const app = document.querySelector(".app")!;
      const seen = ((window as unknown as { __seen: string[] }).__seen = [app.getAttribute("data-s")!]);
      new MutationObserver(() => {
        const s = app.getAttribute("data-s")!;
        if (seen.at(-1) !== s) seen.push(s);
      }).observe(app, { attributes: true, attributeFilter: ["data-s"] });
    });
    const now = () => p.evaluate(() => Date.now());
    const started = await now();
    await p.getByRole("switch", { name: "连接" }).click();
    await expect.poll(stepping(p, 250, () => state(p)), { interval: 0 }).toBe("on");
    expect((await now()) - started).toBeLessThan(4500);
    expect(await p.evaluate(() => (window as unknown as { __seen: string[] }).__seen)).toEqual([
      "off",
      "connecting",
      "measuring",
      "on",
    ]);
    expect(await p.getByRole("switch").getAttribute("aria-label")).toBe("断开连接");
    // the new colour spread from the switch: texts got delays, the band took the colour
    expect(await p.locator(".app").getAttribute("data-ink")).toBe("on");
    expect(await p.locator(".hb .state b").evaluate((el) => el.style.getPropertyValue("--cd"))).toMatch(/^[1-9]\d*ms$/);
    await expect
      .poll(() => p.locator(".band-bg").evaluate((el) => getComputedStyle(el).backgroundColor))
      .toBe("rgb(38, 122, 66)");
    expect(await p.locator(".hb-nums b").first().textContent()).toBe("86ms");
    const before = await elapsed(p);
    await expect.poll(stepping(p, 1000, () => elapsed(p))).not.toBe(before);
    await h.done(p);
  });

  it("the switch's centre sits on the band's lower edge, where the colour reveal starts", async () => {
    const p = await h.page("/?still#off");
    await p.locator(".tog").waitFor();
    const geo = await p.evaluate(() => {
      const box = (s: string) => document.querySelector(s)!.getBoundingClientRect();
      const app = box(".app");
      const tog = box(".tog");
      return {
        centre: [tog.left + tog.width / 2 - app.left, tog.top + tog.height / 2 - app.top],
        band: [app.width / 2, box(".band-bg").bottom - app.top],
        edgeLine: box(".edge-track").bottom - app.top,
      };
    });
    expect(geo.centre).toEqual(geo.band);
    expect(geo.edgeLine).toBe(geo.band[1]);
    await h.done(p);
  });

  it("#core-failed retries with retry_core and leaves the failed state", async () => {
    const p = await h.page("/#core-failed");
    await expect.poll(() => state(p)).toBe("failed");
    expect(await p.getByRole("switch").getAttribute("aria-label")).toBe("连接组件启动失败");
    await p.getByRole("button", { name: "重试" }).click();
    expect(await p.getByRole("button", { name: "正在连接" }).isDisabled()).toBe(true);
    await expect.poll(() => state(p)).toBe("off");
    expect(await p.getByRole("button", { name: "重试" }).count()).toBe(0);
    await h.done(p);
  });

  it("#proxy restores the system proxy and says so", async () => {
    const p = await h.page("/#proxy");
    await p.getByRole("button", { name: "恢复系统代理" }).click();
    await expect.poll(() => p.locator(".toast.on").textContent()).toBe("系统代理已恢复");
    expect(await p.locator(".notice-card").count()).toBe(0);
    await h.done(p);
  });

  it("#ann-list opens the sheet; closing it marks the current ones read and clears the bar's dot", async () => {
    const p = await h.page("/#ann-list");
    await expect.poll(() => p.locator(".sheet .ann-detail").count()).toBe(5);
    expect(await p.locator(".sheet .pill").allTextContents()).toEqual(["重要", "注意"]);
    expect(await p.locator(".sheet .ann-more").count()).toBe(1);
    expect(await p.locator(".ann .dot").count()).toBe(1);
    await p.locator(".sheet").getByRole("button", { name: "关闭", exact: true }).last().click();
    await expect.poll(() => p.locator(".ann .dot").count()).toBe(0);
    expect(await p.locator(".ann").getAttribute("class")).toContain("read");
    expect(await p.locator(".sheet").count()).toBe(0);
    await h.done(p);
  });

  it("the bar opens the sheet and the bar shows the top announcement", async () => {
    const p = await h.page("/#ann-important");
    const bar = p.getByRole("button", { name: /^公告：/ });
    expect(await bar.getAttribute("aria-label")).toBe("公告：旧版本将于 12 月 1 日停止服务，请及时更新");
    expect(await bar.getAttribute("class")).toBe("ann lv-important");
    await bar.click();
    await expect.poll(() => p.locator(".sheet").count()).toBe(1);
    await h.done(p);
  });

  it("a locked view ignores the switch and offers another usable service ID", async () => {
    const p = await h.page("/#locked-expired");
    const sw = p.getByRole("switch");
    expect(await sw.getAttribute("aria-label")).toBe("有效期已结束");
    await sw.click();
    await idle(p);
    expect(await state(p)).toBe("locked");
    expect(await p.locator(".win-btn.share-btn").count()).toBe(0);
    await p.getByRole("button", { name: "使用其他服务 ID" }).click();
    await expect.poll(() => p.locator(".toast.on").textContent()).toBe("已切换");
    await h.done(p);
  });

  it("a locked view without another usable ID goes to the add page", async () => {
    const p = await h.page("/#locked-traffic");
    await p.getByRole("button", { name: "更换服务 ID" }).click();
    expect(await p.locator(".dock button.on").textContent()).toBe("账户");
    await h.done(p);
  });

  it("the helper consent card installs the helper and then connects", async () => {
    const p = await h.page("/#consent");
    const allow = p.getByRole("button", { name: "允许并连接" });
    await allow.click();
    expect(await p.getByRole("button", { name: "正在安装后台服务" }).isDisabled()).toBe(true);
    await expect.poll(() => state(p)).toBe("on");
    expect(await p.locator(".consent").count()).toBe(0);
    await h.done(p);
  });

  it("#broken shows the broken card even over a failed core", async () => {
    const p = await h.page("/#broken");
    await expect.poll(() => p.getByText("安装不完整").count()).toBe(1);
    await p.getByRole("button", { name: "打开官网下载" }).click();
    expect(await p.evaluate(() => (window as unknown as { __opened?: string }).__opened)).toBe("home");
    await h.done(p);
  });
});

describe("home screenshots", () => {
  it.each([
    "off",
    "connecting",
    "probing",
    "retrying",
    "locked-expired",
    "locked-traffic",
    "core-failed",
    "offline",
    "proxy",
    "sub-stale",
    "consent",
    "broken",
    "starting",
    "ann-warn",
    "ann-important",
    "ann-list",
  ])("#%s", async (word) => {
    const p = await h.page(`/?still#${word}`);
    await p.locator(".page-home").waitFor();
    if (word === "ann-list") await p.locator(".sheet").waitFor();
    await h.shot(p, `home-${word}`);
    await h.done(p);
  });
});
