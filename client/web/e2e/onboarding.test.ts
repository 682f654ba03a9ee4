import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { idle, lonelyChars, SHOTS, startHarness, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
  console.log(`screenshots: ${SHOTS}`);
});
afterAll(() => h?.close());

const slideTitle = (p: Page) => p.locator(".g-step h1").textContent();
const next = (p: Page) => p.locator(".guide-flow .btn.pri");
const coach = (p: Page) => p.locator(".coach");
const coachTitle = (p: Page) => p.locator(".coach-tip b").textContent();
const tab = (p: Page) => p.locator(".dock button.on span").textContent();
const focusedText = (p: Page) => p.evaluate(() => document.activeElement?.textContent ?? "");

describe("welcome slides", () => {
  it("at 360 px no line of the first slide holds one character alone", async () => {
    const p = await h.page("/?still#welcome");
    await p.locator(".g-rows").waitFor();
    await p.evaluate(() => document.fonts.ready);
    expect(await lonelyChars(p, ".page-welcome :is(h1, p, .g-row > span)")).toEqual([]);
    await h.done(p);
  });

  it("a first user walks the eleven slides and lands on the first-run screen", async () => {
    const p = await h.page("/#welcome");
    await p.locator(".guide-flow").waitFor();
    expect(await p.locator(".dock").count()).toBe(0);
    expect(await p.locator(".skip-btn").textContent()).toBe("跳过");
    expect(await p.locator(".share-btn").count()).toBe(0);
    expect(await p.locator(".app").getAttribute("data-s")).toBeNull();
    expect(await p.getByRole("button", { name: "上一步" }).isDisabled()).toBe(true);
    const dots = p.locator(".steps");
    expect(await dots.getAttribute("aria-label")).toBe("第 1 步，共 11 步");
    const titles = [await slideTitle(p)];
    for (let i = 0; i < 10; i++) {
      await next(p).click();
      titles.push((await slideTitle(p))!);
    }
    expect(titles).toEqual([
      "认识澜栈",
      "导入服务 ID",
      "一键连接",
      "智能分流",
      "规则页",
      "在手机上使用",
      "有效期与续用",
      "使用规则",
      "联系团队",
      "更多服务",
      "自动更新",
    ]);
    expect(await dots.getAttribute("aria-valuenow")).toBe("11");
    expect(await dots.locator("i.done").count()).toBe(10);
    expect(await next(p).textContent()).toBe("开始使用");
    expect(await p.locator(".guide-flow .note").textContent()).toBe("下一步：输入服务 ID");
    await p.getByRole("button", { name: "上一步" }).click();
    expect(await p.locator(".g-step").getAttribute("class")).toBe("g-step g-rev");
    expect(await dots.locator("i.on").count()).toBe(1);
    await next(p).click();
    expect(await p.locator(".g-step").getAttribute("class")).toBe("g-step g-fwd");
    await next(p).click();
    await p.locator(".page-first").waitFor();
    expect(await p.locator(".skip-btn").count()).toBe(0);
    expect(await p.locator(".dock").count()).toBe(0);
    await h.done(p);
  });

  it.each([
    ["guide-step-2", "没有服务 ID：联系团队"],
    ["guide-step-9", "现在查看联系方式"],
  ])("#%s: %s opens the contacts sheet over the same slide", async (word, link) => {
    const p = await h.page(`/#${word}`);
    const before = await slideTitle(p);
    await p.getByRole("button", { name: link }).click();
    await p.locator(".sheet").waitFor();
    expect(await p.locator(".sheet").getAttribute("aria-label")).toBe("联系团队");
    await p.keyboard.press("Escape");
    await expect.poll(() => p.locator(".sheet").count()).toBe(0);
    expect(await slideTitle(p)).toBe(before);
    await h.done(p);
  });

  it.each([
    ["guide-step-0", "认识澜栈"],
    ["guide-step-4", "智能分流"],
    ["guide-step-99", "自动更新"],
  ])("#%s starts at %s", async (word, title) => {
    const p = await h.page(`/#${word}`);
    await p.locator(".g-step").waitFor();
    expect(await slideTitle(p)).toBe(title);
    if (word === "guide-step-99")
      expect(await p.locator(".guide-flow .note").textContent()).toBe("设置 › 使用指南 可随时重新查看");
    await h.done(p);
  });

  it("skipping with saved IDs lands on home, where the coach marks follow", async () => {
    const p = await h.page("/#guide-step-1");
    await p.locator(".skip-btn").click();
    await coach(p).waitFor();
    expect(await coachTitle(p)).toBe("一键连接");
    expect(await tab(p)).toBe("首页");
    await h.done(p);
  });

  it.each(Array.from({ length: 11 }, (_, i) => i + 1))("screenshot of slide %i", async (n) => {
    const p = await h.page(`/?still#guide-step-${n}`);
    await p.locator(".g-card").waitFor();
    await h.shot(p, `welcome-${String(n).padStart(2, "0")}`);
    await h.done(p);
  });
});

describe("coach marks", () => {
  it("walk nine steps over the live tabs by keys and buttons, then close for good", async () => {
    const p = await h.page("/?still#coach-1");
    await coach(p).waitFor();
    expect(await coach(p).getAttribute("aria-label")).toBe("功能引导：一键连接");
    expect(await coach(p).getAttribute("data-target")).toBe('[data-coach="power"]');
    expect(await p.locator(".coach-hole").getAttribute("class")).toBe("coach-hole round");
    expect(await p.locator(".coach-count").textContent()).toBe("1 / 9");
    expect(await p.locator(".coach-acts button").allTextContents()).toEqual(["跳过", "下一步"]);
    expect(await focusedText(p)).toBe("下一步");
    await h.shot(p, "coach-1");
    await p.keyboard.press("ArrowLeft");
    expect(await coachTitle(p)).toBe("一键连接");
    const seen: string[] = [];
    const tabs: string[] = [];
    const wantTabs = ["首页", "首页", "首页", "账户", "账户", "规则", "设置", "设置"];
    for (let i = 0; i < 8; i++) {
      await p.keyboard.press("ArrowRight");
      await expect.poll(() => p.locator(".coach-count").textContent()).toBe(`${i + 2} / 9`);
      seen.push((await coachTitle(p))!);
      // The tab follows the step a frame later.
      await expect.poll(() => tab(p)).toBe(wantTabs[i]);
      tabs.push((await tab(p))!);
      if (i === 0) expect(await p.locator(".coach-acts button").allTextContents()).toEqual(["跳过", "上一步", "下一步"]);
      if (i === 5 || i === 7) await h.shot(p, `coach-${i + 2}`);
    }
    expect(seen).toEqual([
      "连接状态",
      "在手机上使用",
      "四个页面",
      "用量与有效期",
      "复制服务 ID",
      "智能分流",
      "检查更新",
      "使用指南与联系团队",
    ]);
    expect(tabs).toEqual(wantTabs);
    expect(await p.locator(".coach-btn.pri").textContent()).toBe("完成");
    await p.keyboard.press("ArrowLeft");
    expect(await coachTitle(p)).toBe("检查更新");
    await p.keyboard.press("ArrowRight");
    await p.keyboard.press("ArrowRight");
    await expect.poll(() => coach(p).count()).toBe(0);
    expect(await tab(p)).toBe("首页");
    // coach_done records both tips as seen
    await idle(p);
    expect(await p.locator(".tip").count()).toBe(0);
    await p.locator(".dock button").nth(2).click();
    await idle(p);
    expect(await p.locator(".tip").count()).toBe(0);
    await h.done(p);
  });

  it("#coach-3 points at the share button, which stays usable above the blocking layer", async () => {
    const p = await h.page("/?still#coach-3");
    await coach(p).waitFor();
    expect(await coachTitle(p)).toBe("在手机上使用");
    await h.shot(p, "coach-3");
    const hit = await p.evaluate(() => {
      const b = document.querySelector(".share-btn")!.getBoundingClientRect();
      return document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2)?.closest(".share-btn") !== null;
    });
    expect(hit).toBe(true);
    // below the title bar the blocking layer takes the click
    const blocked = await p.evaluate(() => {
      const b = document.querySelector("[data-coach=status]")!.getBoundingClientRect();
      return document.elementFromPoint(b.left + 4, b.top + 4)?.className;
    });
    expect(blocked).toBe("coach-block");
    await h.done(p);
  });

  it("a sheet opened over the coach marks pauses them until it closes; they go on at the same step", async () => {
    const p = await h.page("/?still#coach-3");
    await coach(p).waitFor();
    await p.locator(".share-btn").click();
    await p.locator(".sheet").waitFor();
    await idle(p);
    expect(await coach(p).count()).toBe(0);
    expect(await p.locator(".coach-hole").count()).toBe(0);
    // the sheet's keys are its own: Escape closes it, not the coach marks
    await p.keyboard.press("ArrowRight");
    await p.keyboard.press("Escape");
    await expect.poll(() => p.locator(".sheet").count()).toBe(0);
    await coach(p).waitFor();
    expect(await coachTitle(p)).toBe("在手机上使用");
    expect(await p.locator(".coach-count").textContent()).toBe("3 / 9");
    await expect.poll(() => focusedText(p)).toBe("下一步");
    await h.done(p);
  });

  it("#coach-42 starts at the last step; Escape closes on any step", async () => {
    const p = await h.page("/#coach-42");
    await coach(p).waitFor();
    expect(await p.locator(".coach-count").textContent()).toBe("9 / 9");
    expect(await p.locator(".coach-btn.pri").textContent()).toBe("完成");
    await p.keyboard.press("Escape");
    await expect.poll(() => coach(p).count()).toBe(0);
    await h.done(p);
  });
});

describe("tips", () => {
  it("qr on a connected home, then smart on the rules tab", async () => {
    const p = await h.page("/?still#tip-qr");
    const tip = p.locator(".tip");
    await tip.waitFor();
    expect(await tip.getAttribute("class")).toBe("tip tip-qr");
    expect(await tip.getAttribute("aria-label")).toBe("在手机上使用");
    expect(await tip.locator(".tip-foot").textContent()).toBe("1 / 2关闭下一条");
    await h.shot(p, "tip-qr");
    await p.getByRole("button", { name: "下一条" }).click();
    await expect.poll(() => tip.getAttribute("class")).toBe("tip tip-rules");
    expect(await tab(p)).toBe("规则");
    expect(await tip.locator("p").textContent()).toBe("国内网站直接连接，其他经澜栈；单个网站可在我的规则中指定");
    expect(await tip.locator(".tip-foot").textContent()).toBe("2 / 2关闭");
    await h.shot(p, "tip-smart");
    await p.getByRole("button", { name: "关闭", exact: true }).click();
    await expect.poll(() => tip.count()).toBe(0);
    await h.done(p);
  });

  it("closing qr records only qr: smart shows when the rules tab opens", async () => {
    const p = await h.page("/#tip-qr");
    await p.locator(".tip-qr").waitFor();
    await p.getByRole("button", { name: "关闭", exact: true }).click();
    await expect.poll(() => p.locator(".tip").count()).toBe(0);
    await p.locator(".dock button").nth(2).click();
    await p.locator(".tip-rules").waitFor();
    await h.done(p);
  });
});

describe("tip deep link", () => {
  it("#tip-smart opens the rules tab with the smart tip; closing it keeps it away", async () => {
    const p = await h.page("/#tip-smart");
    await p.locator(".tip-rules").waitFor();
    expect(await tab(p)).toBe("规则");
    expect(await p.locator(".tip .tip-acts button").allTextContents()).toEqual(["关闭"]);
    await p.getByRole("button", { name: "关闭", exact: true }).click();
    await expect.poll(() => p.locator(".tip").count()).toBe(0);
    await p.locator(".dock button").nth(0).click();
    await p.locator(".dock button").nth(2).click();
    await idle(p);
    expect(await p.locator(".tip").count()).toBe(0);
    await h.done(p);
  });
});

describe("guide", () => {
  it("lists the pages; the quick tips play once, then replay", async () => {
    const p = await h.page("/#guide", { clock: true });
    await p.locator(".play").waitFor();
    expect(await p.locator(".card.list").first().locator(".tx b").allTextContents()).toEqual([
      "导入服务 ID 并连接",
      "智能分流与我的规则",
      "在手机上使用",
      "有效期与续用",
      "连接异常排查",
    ]);
    expect(await p.locator(".num").allTextContents()).toEqual(["1", "2", "3", "4", "5"]);
    const replay = p.getByRole("button", { name: "重播" });
    expect(await replay.isDisabled()).toBe(true);
    expect(await p.locator(".play-st.on b").textContent()).toBe("点按就能连接");
    expect(await p.locator(".play-prog b.run").count()).toBe(1);
    // Four tips of 2.6 s each, played on the page's clock.
    await p.clock.runFor(4 * 2600);
    await expect.poll(() => replay.isEnabled()).toBe(true);
    expect(await p.locator(".play-st.on b").textContent()).toBe("就这些");
    expect(await p.locator(".play-prog b.done").count()).toBe(4);
    await replay.click();
    // The replay restarts from an effect, a frame after the click.
    await expect.poll(() => replay.isDisabled()).toBe(true);
    expect(await p.locator(".play-st.on b").textContent()).toBe("点按就能连接");
    expect(await p.locator(".play-prog b").first().getAttribute("class")).toBe("run");
    await h.done(p);
  });

  it("screenshots of the list and a page", async () => {
    const p = await h.page("/?still#guide");
    await p.locator(".play").waitFor();
    await h.shot(p, "guide-list");
    await h.done(p);
    const q = await h.page("/?still#guide-4");
    await q.locator(".guide").waitFor();
    await h.shot(q, "guide-4");
    await h.done(q);
  });

  it.each([
    ["guide-3", "有效期与续用"],
    ["guide-7", "导入服务 ID 并连接"],
    ["guide-x", "导入服务 ID 并连接"],
    ["guide-12", "智能分流与我的规则"],
  ])("#%s opens %s; back returns to the list", async (word, title) => {
    const p = await h.page(`/#${word}`);
    await p.locator(".guide").waitFor();
    expect(await p.locator(".page-title").textContent()).toBe(title);
    await p.getByRole("button", { name: "仍有问题：联系团队" }).click();
    await p.locator(".sheet").waitFor();
    await p.keyboard.press("Escape");
    await p.getByRole("button", { name: "返回" }).click();
    await p.locator(".page-guide").waitFor();
    await h.done(p);
  });

  it("a guide line that names a button quotes that button's own text", async () => {
    const home = await h.page("/#core-failed");
    const label = await home.locator(".hb-below .btn.pri").textContent();
    await h.done(home);
    const p = await h.page("/#guide-4");
    await p.locator(".guide").waitFor();
    const text = await p.locator(".guide").textContent();
    expect(text).toContain(`点「${label}」`);
    expect(text).toContain("点「允许并连接」");
    expect(text).toContain("点「恢复系统代理」");
    await h.done(p);
  });

  it("功能引导 starts the coach marks from the first step whatever is stored", async () => {
    const p = await h.page("/#guide");
    await p.getByRole("button", { name: /^功能引导/ }).click();
    await coach(p).waitFor();
    expect(await coachTitle(p)).toBe("一键连接");
    expect(await tab(p)).toBe("首页");
    await p.keyboard.press("Escape");
    await expect.poll(() => coach(p).count()).toBe(0);
    await h.done(p);
  });

  it("重新查看引导 brings back the welcome, then the coach marks from their first step", async () => {
    const p = await h.page("/#guide");
    await p.getByRole("button", { name: /^重新查看引导/ }).click();
    await p.locator(".guide-flow").waitFor();
    expect(await slideTitle(p)).toBe("认识澜栈");
    await p.locator(".skip-btn").click();
    await coach(p).waitFor();
    expect(await coachTitle(p)).toBe("一键连接");
    await h.done(p);
  });
});

describe("first start", () => {
  it("goes through consent, welcome, import and the coach marks to the home screen", async () => {
    const p = await h.page("/?still#fresh");
    // the usage rules come first
    await p.locator(".terms").waitFor();
    await p.locator(".terms-check").click();
    await p.getByRole("button", { name: "同意并开始使用" }).click();
    // then the welcome, walked to its end
    await p.locator(".guide-flow").waitFor();
    for (let i = 0; i < 10; i++) await next(p).click();
    expect(await p.locator(".guide-flow .note").textContent()).toBe("下一步：输入服务 ID");
    await p.getByRole("button", { name: "开始使用" }).click();
    // the first-run screen imports the first service ID
    await p.locator(".page-first").waitFor();
    await p.getByRole("textbox", { name: "服务 ID" }).fill("0123456789abcdef");
    await p.getByRole("button", { name: "下一步" }).click();
    await p.getByRole("button", { name: "导入并连接" }).click();
    // the coach marks follow on the home screen, holding back the helper consent card
    await coach(p).waitFor();
    expect(await coachTitle(p)).toBe("一键连接");
    expect(await p.locator(".consent").count()).toBe(0);
    for (let i = 0; i < 8; i++) {
      await p.locator(".coach-btn.pri").click();
      await expect.poll(() => p.locator(".coach-count").textContent()).toBe(`${i + 2} / 9`);
    }
    await p.getByRole("button", { name: "完成" }).click();
    await expect.poll(() => coach(p).count()).toBe(0);
    expect(await tab(p)).toBe("首页");
    await p.locator(".consent").waitFor();
    expect(await p.getByRole("button", { name: "允许并连接" }).count()).toBe(1);
    expect(await p.locator(".tip").count()).toBe(0);
    await h.shot(p, "first-start-home");
    await h.done(p);
  }, 60000);
});
