import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { idle, SHOTS, startHarness, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
  console.log(`screenshots: ${SHOTS}`);
});
afterAll(() => h?.close());

const toast = (p: Page) => p.locator(".toast.on").textContent();
const sheet = (p: Page) => p.locator(".sheet");
const title = (p: Page) => sheet(p).locator(".sh-head b").textContent();
const buttons = (p: Page) => sheet(p).locator(".btns button").allTextContents();
const notes = (p: Page) => sheet(p).locator(".note").allTextContents();
const opened = (p: Page) => p.evaluate(() => (window as unknown as { __opened?: string }).__opened);
const checkBtn = (p: Page) => p.locator(".ver-btn");

describe("settings screen", () => {
  it("draws the help, autostart, update and about cards and the footer", async () => {
    const p = await h.page("/?still#settings-more");
    await p.locator(".page-settings").waitFor();
    expect(await p.locator(".sec").allTextContents()).toEqual(["帮助与服务", "常规", "更新", "关于"]);
    expect(await p.locator("[data-coach=help] .tx").allTextContents()).toEqual([
      "联系团队WhatsApp · 邮箱",
      "更多服务团队的其他业务",
      "使用指南",
    ]);
    expect(await p.locator("[data-coach=help] .count").allTextContents()).toEqual(["2"]);
    expect(await p.locator("[data-coach=update] .tx").textContent()).toBe("当前版本 1.1.4");
    expect(await p.locator(".tagline").textContent()).toBe("跨境办公，一键就好");
    expect(await p.locator(".settings-foot").textContent()).toBe("澜栈 1.1.4 · 开源许可");
    await h.shot(p, "settings");
    await p.getByRole("button", { name: "开源许可" }).click();
    expect(await opened(p)).toBe("licenses");
    await p.getByRole("button", { name: /^使用规则/ }).click();
    expect(await opened(p)).toBe("terms");
    await p.getByRole("button", { name: /^澜栈官网/ }).click();
    expect(await opened(p)).toBe("home");
    await h.done(p);
  });

  it("without offers the more-services row has no count", async () => {
    const p = await h.page("/#settings");
    await p.locator(".page-settings").waitFor();
    expect(await p.locator(".count").count()).toBe(0);
    await h.done(p);
  });

  it("the autostart switch says what it did and follows the view", async () => {
    const p = await h.page("/#settings");
    const sw = p.getByRole("switch", { name: "开机启动（后台启动并自动连接）" });
    expect(await sw.getAttribute("aria-checked")).toBe("true");
    await sw.click();
    await expect.poll(() => toast(p)).toBe("已关闭开机启动");
    expect(await sw.getAttribute("aria-checked")).toBe("false");
    await sw.click();
    await expect.poll(() => toast(p)).toBe("已开启开机启动");
    await h.done(p);
  });

  it("failures of the switch and of the links show the application's text", async () => {
    const p = await h.page("/#settings&autostart-fail&site-fail");
    const sw = p.getByRole("switch", { name: "开机启动（后台启动并自动连接）" });
    await sw.click();
    await expect.poll(() => toast(p)).toBe("开机启动设置失败。稍后在设置中重试");
    expect(await sw.getAttribute("aria-checked")).toBe("true");
    expect(await sw.isEnabled()).toBe(true);
    await p.getByRole("button", { name: /^澜栈官网/ }).click();
    await expect.poll(() => toast(p)).toBe("无法打开浏览器。复制网址后在浏览器中打开");
    expect(await opened(p)).toBeUndefined();
    await h.done(p);
  });

  it("opens the guide list and the more-services page", async () => {
    const p = await h.page("/#settings");
    await p.getByRole("button", { name: /^使用指南/ }).click();
    await p.locator(".page-guide").waitFor();
    await p.getByRole("button", { name: "返回" }).click();
    await p.getByRole("button", { name: /^更多服务/ }).click();
    await p.locator(".page-more").waitFor();
    await h.done(p);
  });
});

describe("update sheet", () => {
  it("a check from idle goes through checking and downloading to ready, with the dock's dot and one toast", async () => {
    const p = await h.page("/#settings");
    await checkBtn(p).click();
    await sheet(p).waitFor();
    expect(await sheet(p).getAttribute("aria-label")).toBe("检查更新");
    await expect.poll(() => title(p), { timeout: 3000 }).toBe("发现新版本 1.2.0");
    expect(await sheet(p).locator(".upd-progress span").first().textContent()).toBe("正在下载");
    expect(await buttons(p)).toEqual(["在后台继续"]);
    await expect.poll(() => title(p), { timeout: 4000 }).toBe("新版本 1.2.0 已下载");
    expect(await buttons(p)).toEqual(["稍后安装", "现在安装"]);
    expect(await toast(p)).toBe("新版本 1.2.0 已下载 · 在设置中安装");
    expect(await p.locator(".tab-dot").count()).toBe(1);
    expect(await p.locator("[data-coach=update] small").textContent()).toBe("新版本 1.2.0 已下载");
    expect(await p.locator(".dot-new").getAttribute("aria-label")).toBe("有新版本");
    // the user declines the administrator prompt: the sheet stays ready
    await p.getByRole("button", { name: "现在安装" }).click();
    await expect.poll(() => toast(p)).toBe("已取消安装");
    expect(await title(p)).toBe("新版本 1.2.0 已下载");
    await p.getByRole("button", { name: "稍后安装" }).click();
    expect(await sheet(p).count()).toBe(0);
    await h.done(p);
  });

  it("closing during a download keeps the row's progress line", async () => {
    const p = await h.page("/?still#update-downloading");
    await sheet(p).waitFor();
    expect(await sheet(p).locator(".meter").getAttribute("aria-valuenow")).toBe("62");
    expect(await sheet(p).locator(".upd-progress").textContent()).toBe("正在下载62%");
    await h.shot(p, "update-downloading");
    await p.getByRole("button", { name: "在后台继续" }).click();
    expect(await p.locator("[data-coach=update] small").textContent()).toBe("正在下载新版本 62%");
    await h.done(p);
  });

  it("in ready the row's button opens the sheet and sends nothing; Enter installs", async () => {
    const p = await h.page("/?still#update-ready");
    await sheet(p).waitFor();
    await p.keyboard.press("Escape");
    await checkBtn(p).click();
    expect(await title(p)).toBe("新版本 1.2.0 已下载");
    expect(await notes(p)).toEqual(["安装时会短暂断开网络，并需要 Windows 管理员确认；完成后澜栈会自动重新打开并连接"]);
    await h.shot(p, "update-ready");
    const order: string[] = [];
    for (let i = 0; i < 4; i++) {
      await p.keyboard.press("Tab");
      order.push(await p.evaluate(() => document.activeElement?.getAttribute("aria-label") || document.activeElement?.textContent || ""));
    }
    expect(order).toEqual(["关闭", "稍后安装", "现在安装", "关闭"]);
    await p.keyboard.press("Shift+Tab");
    await p.locator(".sheet").focus();
    await p.keyboard.press("Enter");
    expect(await sheet(p).getByRole("button", { name: "现在安装" }).isDisabled()).toBe(true);
    // a second press while the first install runs does nothing
    await expect.poll(() => toast(p)).toBe("已取消安装");
    expect(await sheet(p).getByRole("button", { name: "现在安装" }).isEnabled()).toBe(true);
    await h.done(p);
  });

  it("while a line test runs, install waits for the next view", async () => {
    const p = await h.page("/?still#update-ready-busy");
    await sheet(p).waitFor();
    const install = sheet(p).getByRole("button", { name: "现在安装" });
    expect(await install.isDisabled()).toBe(true);
    expect(await sheet(p).locator(".warn-note").textContent()).toBe("线路检测完成后可安装");
    await h.shot(p, "update-ready-busy");
    await expect.poll(() => install.isEnabled(), { timeout: 5000 }).toBe(true);
    expect(await sheet(p).locator(".warn-note").count()).toBe(0);
    await h.done(p);
  });

  it("a rejected installer leaves no dead end: the idle sheet offers a new check", async () => {
    const p = await h.page("/#update-ready&install-verify");
    await sheet(p).getByRole("button", { name: "现在安装" }).click();
    await expect.poll(() => toast(p)).toBe("安装包校验失败，已删除。重新检查更新");
    expect(await title(p)).toBe("检查更新");
    expect(await notes(p)).toEqual(["当前版本 1.1.4"]);
    expect(await buttons(p)).toEqual(["关闭", "检查更新"]);
    await h.shot(p, "update-idle-after-verify");
    await sheet(p).getByRole("button", { name: "检查更新" }).click();
    await expect.poll(() => title(p), { timeout: 3000 }).toBe("发现新版本 1.2.0");
    await h.done(p);
  });

  it.each([
    ["update-failed", "检查更新失败", "无法连接更新服务器。当前连接不受影响，12 小时后自动重试"],
    ["update-failed-disk", "下载失败", "磁盘空间不足或无法写入。清理磁盘后重新检查"],
    ["update-verify", "安装包校验失败", "安装包校验失败，已删除。当前连接不受影响"],
    ["update-interrupted", "下载中断", "已下载部分已保留，稍后自动继续"],
  ])("#%s reads %s and checks again", async (word, head, note) => {
    const p = await h.page(`/?still#${word}`);
    await sheet(p).waitFor();
    expect(await title(p)).toBe(head);
    expect(await notes(p)).toEqual([note]);
    expect(await buttons(p)).toEqual(["关闭", word === "update-interrupted" ? "继续下载" : "重新检查"]);
    await h.shot(p, word);
    await p.keyboard.press("Enter");
    await expect.poll(() => title(p), { timeout: 3000 }).toBe("发现新版本 1.2.0");
    await h.done(p);
  });

  it.each([
    ["settings&check-latest", "已是最新版本", ["当前版本 1.1.4"], ["关闭"]],
    ["settings&check-manual", "需要手动更新", ["当前版本 1.1.4 不支持在线更新"], ["关闭", "打开官网下载"]],
  ])("a manual check of #%s ends in %s", async (word, head, note, btns) => {
    const p = await h.page(`/#${word}`);
    await checkBtn(p).click();
    await expect.poll(() => title(p), { timeout: 3000 }).toBe(head);
    expect(await notes(p)).toEqual(note);
    expect(await buttons(p)).toEqual(btns);
    await p.keyboard.press("Enter");
    if (btns.length === 1) expect(await sheet(p).count()).toBe(0);
    else expect(await opened(p)).toBe("home");
    await h.done(p);
  });

  it("in off the button sends nothing and Enter closes", async () => {
    const p = await h.page("/?still#update-off");
    await sheet(p).waitFor();
    await p.keyboard.press("Escape");
    await checkBtn(p).click();
    expect(await title(p)).toBe("检查更新");
    expect(await notes(p)).toEqual(["在线更新即将开放 · 当前版本 1.1.4"]);
    await h.shot(p, "update-off");
    await p.keyboard.press("Enter");
    expect(await sheet(p).count()).toBe(0);
    await idle(p);
    expect(await p.locator("[data-coach=update] small").count()).toBe(0);
    await h.done(p);
  });

  it("the head's close button, Escape and the scrim close the sheet; the check goes on", async () => {
    const p = await h.page("/#settings");
    await checkBtn(p).click();
    await sheet(p).getByRole("button", { name: "关闭" }).click();
    expect(await sheet(p).count()).toBe(0);
    await expect.poll(() => p.locator("[data-coach=update] small").textContent(), { timeout: 3000 }).toMatch(
      /^正在下载新版本 \d+%$/,
    );
    await checkBtn(p).click();
    await p.keyboard.press("Escape");
    expect(await sheet(p).count()).toBe(0);
    await checkBtn(p).click();
    await p.mouse.click(180, 60);
    expect(await sheet(p).count()).toBe(0);
    await h.done(p);
  });
});

describe("more services", () => {
  it("lists the offers; a url offer opens, a refused address says so", async () => {
    const p = await h.page("/?still#more-url");
    await p.locator(".sc-item").first().waitFor();
    expect(await p.locator(".page-title").textContent()).toBe("更多服务");
    expect(await p.locator(".sc-body > b").allTextContents()).toEqual(["澜栈手机版", "团队专线", "𠀋 旧版下载"]);
    // built-in pictures for known ids; the monogram keeps a whole character
    expect(await p.locator("img.sc-icon").count()).toBe(2);
    expect(await p.locator(".mono-ic").textContent()).toBe("𠀋");
    // an empty tagline and no tags draw nothing
    expect(await p.locator(".sc-item").nth(1).locator("p, .sc-tags").count()).toBe(0);
    expect(await p.locator(".foot-note").textContent()).toBe("内容来自澜栈官网 · 无跟踪");
    await h.shot(p, "more-url");
    await p.getByRole("button", { name: "了解详情" }).click();
    expect(await opened(p)).toBe("https://tovan-demo.com/mobile");
    await p.getByRole("button", { name: "打开" }).click();
    await expect.poll(() => toast(p)).toBe("操作失败。稍后重试，或联系团队");
    await h.done(p);
  });

  it("a browser that cannot open shows its text", async () => {
    const p = await h.page("/#more-url&site-fail");
    await p.getByRole("button", { name: "了解详情" }).click();
    await expect.poll(() => toast(p)).toBe("无法打开浏览器。复制网址后在浏览器中打开");
    await h.done(p);
  });

  it("a contact offer opens the contacts sheet about that offer; closing returns to the page", async () => {
    const p = await h.page("/#more-url");
    await p.getByRole("button", { name: "咨询" }).click();
    await sheet(p).waitFor();
    expect(await sheet(p).locator(".note.lead").textContent()).toBe("咨询：团队专线");
    await p.keyboard.press("Escape");
    await expect.poll(() => sheet(p).count()).toBe(0);
    expect(await p.locator(".page-title").textContent()).toBe("更多服务");
    await h.done(p);
  });

  it("a picture that fails to load gives way to the monogram", async () => {
    const p = await h.page("/?still#more-broken");
    await expect.poll(() => p.locator(".mono-ic").allTextContents()).toEqual(["示", "另"]);
    expect(await p.locator("img.sc-icon").count()).toBe(0);
    await h.shot(p, "more-broken");
    await h.done(p);
  });

  it("texts of the offers are drawn as text, and a picture address is not fetched", async () => {
    const p = await h.page("/#more-markup");
    await p.locator(".sc-item").waitFor();
    expect(await p.locator(".sc-body > b").textContent()).toBe('<img src=x onerror="window.__x=1">');
    expect(await p.locator(".sc-body > p").textContent()).toBe("<b>服务</b>");
    expect(await p.locator(".sc-tags span").textContent()).toBe("<i>t</i>");
    expect(await p.locator(".sc-act").textContent()).toBe("<script>window.__x=2</script>咨询");
    expect(await p.locator(".sc-item img, .sc-item script, .sc-item b b, .sc-item i").count()).toBe(0);
    expect(await p.locator(".mono-ic").textContent()).toBe("<");
    expect(await p.evaluate(() => (window as unknown as { __x?: number }).__x)).toBeUndefined();
    await h.done(p);
  });

  it("an empty list shows only the title and the empty card", async () => {
    const p = await h.page("/?still#more-empty");
    await p.locator(".empty-state").waitFor();
    expect(await p.locator(".empty-state").textContent()).toBe("敬请期待团队的其他服务将在这里展示");
    expect(await p.locator(".foot-note").count()).toBe(0);
    expect(await p.locator(".showcase").getAttribute("class")).toBe("card list showcase hidden");
    await h.shot(p, "more-empty");
    await p.getByRole("button", { name: "返回" }).click();
    await p.locator(".page-settings").waitFor();
    await h.done(p);
  });
});
