import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { idle, lonelyChars, SHOTS, settled, startHarness, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
  console.log(`screenshots: ${SHOTS}`);
});
afterAll(() => h?.close());

const toast = (p: Page) => p.locator(".toast.on").textContent();
const values = (p: Page) => p.locator(".rule-main b").allTextContents();
const editor = (p: Page) => p.locator("form.sheet");
const input = (p: Page) => p.locator("#rule-input");
const primary = (p: Page) => editor(p).locator(".btn.pri");
const errLine = (p: Page) => editor(p).locator(".err").textContent();
const focused = (p: Page) =>
  p.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    return el?.id || el?.getAttribute("aria-label") || el?.textContent || "";
  });

async function openAdd(p: Page) {
  await p.locator(".sec .act").click();
  await editor(p).waitFor();
}

describe("rules screen", () => {
  it("shows the card, the heading count and the rows as the view has them", async () => {
    const p = await h.page("/?still#rules");
    await p.locator(".rule-row").first().waitFor();
    expect(await p.locator(".page-title").textContent()).toBe("规则");
    expect(await p.locator(".mode small").textContent()).toBe("国内网站直接连接，其他经澜栈");
    expect(await p.locator(".sub-foot span").textContent()).toBe("内置分类 4 项 · 今天 06:12 更新");
    expect(await p.locator(".sec > span").textContent()).toBe("我的规则 · 3");
    expect(await values(p)).toEqual(["github.com", "192.168.31.0/24", "ads.tracker-demo.com"]);
    expect(await p.locator(".rule-main small").allTextContents()).toEqual(["含子域名", "IP 网段", "含子域名 · 已停用"]);
    expect(await p.locator(".rule-row .tag").evaluateAll((els) => els.map((e) => `${e.className}:${e.textContent}`))).toEqual([
      "tag p:经澜栈",
      "tag d:直连",
      "tag r:拦截",
    ]);
    expect(await p.locator(".rule-row").nth(2).getAttribute("class")).toBe("row rule-row off");
    expect(await p.getByRole("switch", { name: "启用 ads.tracker-demo.com" }).getAttribute("aria-checked")).toBe("false");
    expect(await p.locator(".foot-note").textContent()).toBe("我的规则优先于智能分流");
    await h.shot(p, "rules");
    await h.done(p);
  });

  it("switches smart routing and a rule, each change showing only with the next view", async () => {
    const p = await h.page("/#rules");
    await p.getByRole("switch", { name: "智能分流" }).click();
    await expect.poll(() => toast(p)).toBe("已关闭智能分流");
    expect(await p.locator(".mode small").textContent()).toBe("已关闭：全部经澜栈");
    await p.getByRole("switch", { name: "启用 ads.tracker-demo.com" }).click();
    await expect.poll(() => toast(p)).toBe("规则已启用");
    expect(await p.getByRole("switch", { name: "停用 ads.tracker-demo.com" }).getAttribute("aria-checked")).toBe("true");
    expect(await p.locator(".rule-main small").nth(2).textContent()).toBe("含子域名");
    await h.done(p);
  });

  it("a change the core refuses is kept, and the notice says it takes effect after reconnecting", async () => {
    const p = await h.page("/#rules&rules-notice");
    await p.getByRole("switch", { name: "停用 github.com" }).click();
    await expect.poll(() => toast(p)).toBe("规则已保存，重新连接后生效");
    expect(await p.getByRole("switch", { name: "启用 github.com" }).getAttribute("aria-checked")).toBe("false");
    await h.done(p);
  });

  it("at 360 px no line of the empty card holds one character alone", async () => {
    const p = await h.page("/?still#rules-empty");
    await p.locator(".empty-rules").waitFor();
    await p.evaluate(() => document.fonts.ready);
    expect(await lonelyChars(p, ".empty-rules :is(b, small, button)")).toEqual([]);
    await h.done(p);
  });

  it("with no rules: no count, no add button, the empty card adds", async () => {
    const p = await h.page("/?still#rules-empty&rules-plain");
    await p.locator(".empty-rules").waitFor();
    expect(await p.locator(".sec").textContent()).toBe("我的规则");
    expect(await p.locator(".sec .act").count()).toBe(0);
    expect(await p.locator(".sub-foot span").textContent()).toBe("内置分类 4 项");
    expect(await p.locator(".empty-rules .tx").textContent()).toBe("暂无自定义规则指定网站或 IP 经澜栈、直连或拦截");
    await h.shot(p, "rules-empty");
    await p.getByRole("button", { name: "添加规则" }).click();
    await editor(p).waitFor();
    await input(p).fill("Shop.EXAMPLE.com");
    await p.getByRole("radio", { name: "直连" }).click();
    await input(p).press("Enter");
    await expect.poll(() => toast(p)).toBe("规则已添加");
    expect(await values(p)).toEqual(["shop.example.com"]);
    expect(await p.locator(".sec > span").textContent()).toBe("我的规则 · 1");
    expect(await p.locator(".rule-row .tag").textContent()).toBe("直连");
    await h.done(p);
  });
});

describe("rule editor", () => {
  it("opens with the focus in the input, the action choice and a disabled primary; Tab stays inside", async () => {
    const p = await h.page("/#rules");
    await openAdd(p);
    expect(await editor(p).getAttribute("aria-label")).toBe("添加规则");
    expect(await editor(p).locator(".sh-head").textContent()).toBe("添加规则优先于智能分流");
    expect(await focused(p)).toBe("rule-input");
    expect(await input(p).getAttribute("placeholder")).toBe("例如 example.com");
    expect(await editor(p).locator(".note").textContent()).toBe("网站会同时包含它的子域名；IP 可以写单个地址或网段");
    expect(await p.getByRole("radio", { name: "经澜栈" }).getAttribute("aria-checked")).toBe("true");
    expect(await primary(p).textContent()).toBe("添加");
    expect(await primary(p).isDisabled()).toBe(true);
    await input(p).fill("   ");
    expect(await primary(p).isDisabled()).toBe(true);
    await p.keyboard.press("Enter");
    expect(await editor(p).locator(".err").count()).toBe(0);
    await input(p).fill("shop.example.com");
    const order: string[] = [];
    for (let i = 0; i < 5; i++) {
      await p.keyboard.press("Tab");
      order.push(await focused(p));
    }
    expect(order).toEqual(["经澜栈", "直连", "拦截", "添加", "rule-input"]);
    await h.shot(p, "rules-editor-add");
    await p.keyboard.press("Escape");
    await expect.poll(() => editor(p).count()).toBe(0);
    await h.done(p);
  });

  it.each([
    ["the same domain with another action", "GitHub.com", "这条规则已存在"],
    ["neither a domain nor an address", "localhost", "只支持域名、IP 或 IP 段"],
    ["the service's own host", "https://api.tovan.net/x", "澜栈的服务地址无需添加规则"],
    ["a parent of the service's host", "tovan.net", "澜栈的服务地址无需添加规则"],
  ])("refuses %s under the input and keeps it", async (_, text, error) => {
    const p = await h.page("/?still#rules");
    await openAdd(p);
    await input(p).fill(text);
    await p.getByRole("radio", { name: "拦截" }).click();
    await primary(p).click();
    await expect.poll(() => errLine(p)).toBe(error);
    expect(await input(p).inputValue()).toBe(text);
    expect(await input(p).getAttribute("class")).toBe("text-input mono bad");
    expect(await values(p)).toEqual(["github.com", "192.168.31.0/24", "ads.tracker-demo.com"]);
    if (text === "localhost") await h.shot(p, "rules-editor-error");
    await h.done(p);
  });

  it("stores addresses as networks and shows the stored value", async () => {
    const p = await h.page("/#rules-empty");
    for (const text of ["10.1.2.3/8", "192.168.1.20"]) {
      await p.getByRole("button", { name: "添加规则" }).first().click();
      await input(p).fill(text);
      await p.keyboard.press("Enter");
      await expect.poll(() => editor(p).count()).toBe(0);
    }
    expect(await values(p)).toEqual(["192.168.1.20/32", "10.0.0.0/8"]);
    expect(await p.locator(".rule-main small").allTextContents()).toEqual(["IP 网段", "IP 网段"]);
    await h.done(p);
  });

  it("with 200 rules refuses another one and the list stays", async () => {
    const p = await h.page("/#rules-full");
    await openAdd(p);
    await input(p).fill("new.example");
    await primary(p).click();
    await expect.poll(() => errLine(p)).toBe("最多 200 条规则");
    expect(await p.locator(".rule-row").count()).toBe(200);
    await h.done(p);
  });

  it("still shows the command's refusal when the drawn list was behind", async () => {
    const p = await h.page("/?noemit#rules");
    for (let i = 0; i < 2; i++) {
      await openAdd(p);
      await input(p).fill("late.example");
      await primary(p).click();
      if (i === 0) await expect.poll(() => editor(p).count()).toBe(0);
    }
    await expect.poll(() => errLine(p)).toBe("这条规则已存在");
    await h.done(p);
  });

  it("edits, saves unchanged, and deletes a rule", async () => {
    const p = await h.page("/#rules");
    await p.getByRole("button", { name: "编辑 github.com" }).click();
    expect(await editor(p).getAttribute("aria-label")).toBe("编辑规则");
    expect(await input(p).inputValue()).toBe("github.com");
    expect(await editor(p).locator(".btns").getAttribute("class")).toBe("btns");
    expect(await editor(p).locator(".btns button").allTextContents()).toEqual(["删除", "保存"]);
    await primary(p).click();
    await expect.poll(() => toast(p)).toBe("规则已保存");
    await p.getByRole("button", { name: "编辑 192.168.31.0/24" }).click();
    await input(p).fill("192.168.32.7/24");
    await p.getByRole("radio", { name: "拦截" }).click();
    await primary(p).click();
    await expect.poll(() => values(p)).toEqual(["github.com", "192.168.32.0/24", "ads.tracker-demo.com"]);
    expect(await p.locator(".rule-row .tag").nth(1).textContent()).toBe("拦截");
    await p.getByRole("button", { name: "编辑 github.com" }).click();
    await editor(p).getByRole("button", { name: "删除" }).click();
    await expect.poll(() => toast(p)).toBe("规则已删除");
    expect(await values(p)).toEqual(["192.168.32.0/24", "ads.tracker-demo.com"]);
    expect(await editor(p).count()).toBe(0);
    await h.done(p);
  });

  it("#rules-edit opens the editor on the first rule", async () => {
    const p = await h.page("/?still#rules-edit");
    await editor(p).waitFor();
    expect(await input(p).inputValue()).toBe("github.com");
    expect(await p.getByRole("radio", { name: "经澜栈" }).getAttribute("aria-checked")).toBe("true");
    await h.shot(p, "rules-editor-edit");
    await h.done(p);
  });
});

describe("reordering", () => {
  it("drags the first rule down 1.5 rows: the passed rows shift up, the release moves it", async () => {
    const p = await h.page("/#rules-long");
    const grip = p.locator(".grip").first();
    await grip.waitFor();
    await settled(p);
    const box = (await grip.boundingBox())!;
    const rowH = (await p.locator(".rule-row").first().boundingBox())!.height;
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    await p.mouse.move(x, y);
    await p.mouse.down();
    await p.mouse.move(x, y + rowH * 1.5, { steps: 4 });
    expect(await p.locator(".rule-list").getAttribute("class")).toBe("card list rule-list dragging");
    const shifts = await p
      .locator(".rule-row")
      .evaluateAll((rows) => rows.slice(0, 4).map((r) => (r as HTMLElement).style.transform));
    expect(shifts).toEqual([`translateY(${rowH * 1.5}px)`, `translateY(-${rowH}px)`, `translateY(-${rowH}px)`, "translateY(0px)"]);
    expect(await p.locator(".rule-row").first().getAttribute("class")).toContain("lifted");
    await p.mouse.up();
    await expect.poll(() => toast(p)).toBe("顺序已调整");
    expect((await values(p)).slice(0, 3)).toEqual(["intranet.lan", "ads.tracker-demo.com", "github.com"]);
    await h.done(p);
  });

  it("half a row up sends nothing", async () => {
    const p = await h.page("/#rules-long");
    const grip = p.locator(".grip").nth(2);
    await grip.waitFor();
    await settled(p);
    const box = (await grip.boundingBox())!;
    const rowH = (await p.locator(".rule-row").first().boundingBox())!.height;
    await p.mouse.move(box.x + 5, box.y + 5);
    await p.mouse.down();
    await p.mouse.move(box.x + 5, box.y + 5 - rowH / 2, { steps: 2 });
    await p.mouse.up();
    expect(await p.locator(".rule-list").getAttribute("class")).toBe("card list rule-list");
    expect((await values(p))[2]).toBe("ads.tracker-demo.com");
    expect(await p.locator(".toast.on").count()).toBe(0);
    await h.done(p);
  });

  it("arrow keys on a grip move the rule; at the ends they do nothing", async () => {
    const p = await h.page("/#rules");
    const grip = p.getByRole("button", { name: "调整顺序：192.168.31.0/24（上下方向键移动）" });
    await grip.focus();
    await p.keyboard.press("ArrowUp");
    await expect.poll(() => values(p)).toEqual(["192.168.31.0/24", "github.com", "ads.tracker-demo.com"]);
    expect(await p.locator(".toast.on").count()).toBe(0);
    await p.getByRole("button", { name: /^调整顺序：192/ }).focus();
    await p.keyboard.press("ArrowUp");
    await p.getByRole("button", { name: /^调整顺序：ads/ }).focus();
    await p.keyboard.press("ArrowDown");
    await idle(p);
    expect(await values(p)).toEqual(["192.168.31.0/24", "github.com", "ads.tracker-demo.com"]);
    await h.done(p);
  });

  it("the moved grip keeps the focus, so the keys go on moving it both ways", async () => {
    const p = await h.page("/#rules");
    await p.getByRole("button", { name: /^调整顺序：github/ }).focus();
    const order = [
      ["ArrowDown", ["192.168.31.0/24", "github.com", "ads.tracker-demo.com"]],
      ["ArrowDown", ["192.168.31.0/24", "ads.tracker-demo.com", "github.com"]],
      ["ArrowUp", ["192.168.31.0/24", "github.com", "ads.tracker-demo.com"]],
      ["ArrowUp", ["github.com", "192.168.31.0/24", "ads.tracker-demo.com"]],
    ] as const;
    for (const [key, want] of order) {
      await p.keyboard.press(key);
      await expect.poll(() => values(p)).toEqual(want);
      await idle(p);
      expect(await focused(p)).toBe("调整顺序：github.com（上下方向键移动）");
    }
    await h.done(p);
  });
});

describe("built-in rule sets", () => {
  it("opens from the card, explains the four sets and switches ad blocking", async () => {
    const p = await h.page("/?still#rules");
    await p.locator(".sub-foot").click();
    await p.locator(".page-builtin").waitFor();
    expect(await p.locator(".page-title").textContent()).toBe("内置分类");
    expect(await p.locator(".page-note").count()).toBe(0);
    expect(await p.locator(".row .tx").allTextContents()).toEqual([
      "局域网直连路由器、打印机等本地设备",
      "广告与跟踪拦截常见广告和统计域名",
      "国内网站与应用国内常用域名与国内 IP 段",
      "其他网站和应用以上都未命中的连接",
    ]);
    expect(await p.locator(".foot-note").innerText()).toBe("名单每天自动更新 · 今天 06:12\n数据来源 MetaCubeX、Quillmere、v2fly");
    await h.shot(p, "rules-builtin");
    const ads = p.getByRole("switch", { name: "广告与跟踪拦截" });
    await ads.click();
    await expect.poll(() => toast(p)).toBe("已开启广告拦截");
    expect(await ads.getAttribute("aria-checked")).toBe("true");
    await p.getByRole("button", { name: "返回" }).click();
    await p.locator(".page-rules").waitFor();
    await h.done(p);
  });

  it("with smart routing off: the note, the faint mainland row, no update time", async () => {
    const p = await h.page("/?still#rules-builtin&rules-plain");
    await p.locator(".page-note").waitFor();
    expect(await p.locator(".page-note").textContent()).toBe("智能分流已关闭：除局域网和广告拦截外，全部经澜栈");
    expect(await p.locator(".off-row .tx").textContent()).toBe("国内网站与应用智能分流关闭时不生效");
    expect(await p.locator(".off-row .tag").textContent()).toBe("直连");
    expect(await p.locator(".foot-note").innerText()).toBe("名单每天自动更新\n数据来源 MetaCubeX、Quillmere、v2fly");
    await h.shot(p, "rules-builtin-off");
    // the current tab pressed again leaves the sub-page
    await p.locator(".dock button.on").click();
    await p.locator(".page-rules").waitFor();
    await h.done(p);
  });
});
