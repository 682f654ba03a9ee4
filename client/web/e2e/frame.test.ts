import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { SHOTS, startHarness, stepping, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
  console.log(`screenshots: ${SHOTS}`);
});
afterAll(() => h?.close());

const accept = (p: Page) => p.getByRole("button", { name: /同意并开始使用|请稍候/ });

describe("consent", () => {
  it("from #terms-consent: accept waits for the box, then the main layout replaces the screen", async () => {
    const p = await h.page("/#terms-consent");
    await expect.poll(() => p.locator(".terms").count()).toBe(1);
    expect(await p.locator(".dock").count()).toBe(0);
    expect(await accept(p).isDisabled()).toBe(true);
    await p.getByText("查看完整规则").click();
    expect(await p.evaluate(() => (window as unknown as { __opened?: string }).__opened)).toBe("terms");
    await p.locator(".terms-check").click();
    expect(await p.locator(".terms-check.on").count()).toBe(1);
    await accept(p).click();
    await expect.poll(() => p.locator(".dock").count()).toBe(1);
    expect(await p.locator(".terms").count()).toBe(0);
    expect(await p.locator(".app").getAttribute("data-s")).toBe("on");
    await h.done(p);
  });

  it("a double press on accept keeps 请稍候 until the view changes", async () => {
    const p = await h.page("/#terms-consent-checked");
    await expect.poll(() => p.locator(".terms-check.on").count()).toBe(1);
    await p.evaluate(() => {
      const b = [...document.querySelectorAll<HTMLButtonElement>(".btn.pri")][0];
      b.click();
      b.click();
    });
    expect(await accept(p).textContent()).toBe("请稍候");
    await expect.poll(() => p.locator(".dock").count()).toBe(1);
    await h.done(p);
  });

  it("from #fresh: after accepting, no service ID means no dock and no band", async () => {
    const p = await h.page("/#fresh");
    await expect.poll(() => p.locator(".terms").count()).toBe(1);
    await p.locator(".terms-check").click();
    await accept(p).click();
    await expect.poll(() => p.locator(".terms").count()).toBe(0);
    expect(await p.locator(".dock").count()).toBe(0);
    expect(await p.locator(".app").getAttribute("data-s")).toBeNull();
    expect(await p.locator(".win-btn.share-btn").count()).toBe(0);
    await h.done(p);
  });

  it("退出 asks the application to quit", async () => {
    const p = await h.page("/#terms-consent");
    await p.getByRole("button", { name: "退出" }).click();
    expect(await p.evaluate(() => (window as unknown as { __quit?: boolean }).__quit)).toBe(true);
    await h.done(p);
  });
});

describe("sheets", () => {
  const open = async () => {
    const p = await h.page("/#ann-list");
    await expect.poll(() => p.evaluate(() => document.activeElement?.classList.contains("sheet"))).toBe(true);
    return p;
  };

  it("Escape closes the sheet", async () => {
    const p = await open();
    await p.keyboard.press("Escape");
    await expect.poll(() => p.locator(".sheet").count()).toBe(0);
    await h.done(p);
  });

  it("a click on the scrim closes it, a click inside does not", async () => {
    const p = await open();
    await p.locator(".sheet .handle").click();
    await p.locator(".sheet .ann-detail p").first().click();
    expect(await p.locator(".sheet").count()).toBe(1);
    await p.mouse.click(180, 60);
    await expect.poll(() => p.locator(".sheet").count()).toBe(0);
    await h.done(p);
  });

  it("a sheet open at the first paint lies in the root's element, like a later one", async () => {
    const p = await open();
    expect(await p.evaluate(() => document.querySelector(".scrim")?.closest(".app")?.className)).toBe("app");
    await h.done(p);
  });

  it("Tab and Shift+Tab wrap inside the sheet", async () => {
    const p = await open();
    const focused = () => p.evaluate(() => document.activeElement?.textContent || document.activeElement?.getAttribute("aria-label"));
    const names: (string | null | undefined)[] = [];
    for (let i = 0; i < 4; i++) {
      await p.keyboard.press("Tab");
      names.push(await focused());
      expect(await p.evaluate(() => !!document.activeElement?.closest(".sheet"))).toBe(true);
    }
    expect(names).toEqual(["关闭", "查看详情", "关闭", "关闭"]);
    expect(await p.evaluate(() => document.activeElement?.closest(".sh-head") !== null)).toBe(true);
    await p.keyboard.press("Shift+Tab");
    expect(await p.evaluate(() => document.activeElement?.classList.contains("pri"))).toBe(true);
    await h.done(p);
  });

  it("closing gives the focus back to the control that opened the sheet", async () => {
    const p = await h.page("/#ann-warn");
    const bar = p.getByRole("button", { name: /^公告：/ });
    await bar.focus();
    await p.keyboard.press("Enter");
    await expect.poll(() => p.evaluate(() => document.activeElement?.classList.contains("sheet"))).toBe(true);
    await p.keyboard.press("Escape");
    await expect.poll(() => p.locator(".sheet").count()).toBe(0);
    expect(await p.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toMatch(/^公告：/);
    await h.done(p);
  });

  it("Enter presses the primary button", async () => {
    const p = await open();
    await p.keyboard.press("Enter");
    await expect.poll(() => p.locator(".sheet").count()).toBe(0);
    await h.done(p);
  });
});

describe("start", () => {
  it("#boot-failed shows the start-failure screen, and reloading keeps it", async () => {
    const p = await h.page("/#boot-failed");
    await expect.poll(() => p.getByText("澜栈启动失败").count()).toBe(1);
    await p.getByRole("button", { name: "重新加载" }).click();
    await p.waitForLoadState("load");
    await expect.poll(() => p.getByText("界面未能读取连接状态").count()).toBe(1);
    await h.done(p);
  });

  it("?persist keeps the demonstration state across a reload", async () => {
    const p = await h.page("/?persist#off", { clock: true });
    const state = () => p.locator(".app").getAttribute("data-s");
    await expect.poll(state).toBe("off");
    await p.getByRole("switch", { name: "连接" }).click();
    await expect.poll(stepping(p, 250, state), { interval: 0 }).toBe("on");
    await p.reload();
    await expect.poll(() => p.locator(".app").getAttribute("data-s")).toBe("on");
    await h.done(p);
  });

  it("the dock moves between the four tabs and the current one is marked", async () => {
    const p = await h.page("/");
    for (const [label, where] of [
      ["账户", "page"],
      ["规则", "page"],
      ["设置", "page"],
      ["首页", "home"],
    ]) {
      await p.locator(".dock button", { hasText: label }).click();
      expect(await p.locator(".dock button.on").textContent()).toBe(label);
      expect(await p.locator(".app").getAttribute("data-where")).toBe(where);
    }
    await h.done(p);
  });
});

describe("screenshots", () => {
  it("consent, loading, failure and the four tabs", async () => {
    const shots: string[] = [];
    let p = await h.page("/?still#terms-consent");
    await p.locator(".terms").waitFor();
    shots.push(await h.shot(p, "consent"));
    await h.done(p);

    // A bridge whose get_view never answers keeps the loading screen up.
    p = await h.context.newPage();
    await p.addInitScript(() => {
      (window as unknown as { __TOVAN__: unknown }).__TOVAN__ = {
        invoke: () => new Promise(() => {}),
        listen: () => {},
      };
    });
    await p.goto(`${h.url}/?still`);
    await p.locator(".skeleton").waitFor();
    shots.push(await h.shot(p, "loading"));
    await h.done(p);

    p = await h.page("/?still#boot-failed");
    await p.getByText("澜栈启动失败").waitFor();
    shots.push(await h.shot(p, "start-failed"));
    await h.done(p);

    p = await h.page("/?still");
    for (const [label, name] of [
      ["首页", "tab-home"],
      ["账户", "tab-account"],
      ["规则", "tab-rules"],
      ["设置", "tab-settings"],
    ]) {
      await p.locator(".dock button", { hasText: label }).click();
      shots.push(await h.shot(p, name));
    }
    await h.done(p);
    expect(shots).toHaveLength(7);
  });
});
