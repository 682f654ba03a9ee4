import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { startHarness, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
  await h.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: h.url });
});
afterAll(() => h?.close());

const FULL_ID = "9c4e1b7d2a6f3f9a";
// The demonstration backend answers some calls after up to 1.2 s.
const poll = <T>(fn: () => Promise<T> | T) => expect.poll(fn, { timeout: 8000 });
const toast = (p: Page) => p.locator(".toast.on").textContent();
const sheet = (p: Page) => p.locator(".sheet");
const sheetLabel = (p: Page) => sheet(p).getAttribute("aria-label");
const rows = (p: Page) => p.locator(".sub-row .row-main").allTextContents();
const focused = (p: Page) =>
  p.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    return el?.getAttribute("aria-label") || el?.textContent?.trim() || el?.className || "";
  });
const facts = (p: Page) =>
  sheet(p)
    .locator(".facts > div")
    .evaluateAll((els) => els.map((el) => [el.children[0].textContent, el.children[1].textContent, el.children[1].className]));
const previewInput = (p: Page) => p.locator(".import input");

async function preview(p: Page, id: string) {
  await previewInput(p).fill(id);
  await previewInput(p).press("Enter");
  await sheet(p).waitFor();
}

describe("account", () => {
  it("#account: quota, rows, and a copy that reaches only the clipboard", async () => {
    const p = await h.page("/#account");
    await p.locator(".quota").waitFor();
    expect(await p.locator(".quota .big").textContent()).toBe("107.6GB/ 200.0 GB");
    expect(await p.locator(".meter").getAttribute("aria-label")).toBe("剩余 54%");
    expect(await p.locator(".q-foot").textContent()).toMatch(/^有效期至 \d{4}-\d\d-\d\d剩余 43 天$/);
    expect(await rows(p)).toEqual(["服务 ID ••••3F9A当前使用", expect.stringMatching(/^服务 ID ••••81C2有效期至 \d{4}-\d\d-\d\d$/)]);
    expect(await p.locator(".sub-row .pill").allTextContents()).toEqual(["有效期已结束"]);
    expect(await p.locator(".radio.on").count()).toBe(1);
    await p.locator(".copy-id").first().click();
    await poll(() => toast(p)).toBe("服务 ID 已复制");
    expect(await p.evaluate(() => navigator.clipboard.readText())).toBe(FULL_ID);
    expect(await p.evaluate(() => document.body.innerHTML.toLowerCase())).not.toContain(FULL_ID);
    await h.done(p);
  });

  it("the active row's sheet: facts, focus order, and Enter opens the share sheet", async () => {
    const p = await h.page("/#account");
    await p.getByRole("button", { name: "服务 ID ••••3F9A" }).click();
    expect(await sheetLabel(p)).toBe("服务 ID ••••3F9A");
    expect((await facts(p)).map((f) => f.slice(0, 2))).toEqual([
      ["状态", "当前使用"],
      ["剩余用量", "107.6 GB"],
      ["有效期至", expect.stringMatching(/^\d{4}-\d\d-\d\d$/)],
    ]);
    expect(await sheet(p).locator(".note").textContent()).toBe("正在使用此服务 ID");
    const order: string[] = [];
    for (let i = 0; i < 4; i++) {
      await p.keyboard.press("Tab");
      order.push(await focused(p));
    }
    expect(order).toEqual(["关闭", "移除", "在手机上使用", "关闭"]);
    await p.keyboard.press("Shift+Tab");
    expect(await focused(p)).toBe("在手机上使用");
    await sheet(p).focus();
    await p.keyboard.press("Enter");
    await poll(() => sheetLabel(p)).toBe("在手机上使用");
    expect(await p.locator(".link-row span").textContent()).toBe("服务 ID 尾号 3F9A");
    await p.keyboard.press("Escape");
    await poll(() => sheet(p).count()).toBe(0);
    await h.done(p);
  });

  it("an expired row leads to the contacts sheet for renewal", async () => {
    const p = await h.page("/#account");
    await p.getByRole("button", { name: "服务 ID ••••81C2" }).click();
    expect(await sheet(p).locator(".sh-head .wi").getAttribute("class")).toBe("wi warn");
    expect((await facts(p))[2][2]).toBe("bad");
    expect(await sheet(p).locator(".note").textContent()).toBe("此服务 ID 暂时无法连接，联系团队续用后自动恢复");
    await sheet(p).getByRole("button", { name: "联系团队" }).click();
    await poll(() => sheetLabel(p)).toBe("联系团队");
    expect(await sheet(p).locator(".lead").textContent()).toBe("续用请通过 WhatsApp 或邮箱联系团队");
    await p.keyboard.press("Enter");
    expect(await p.evaluate(() => (window as unknown as { __contact?: unknown }).__contact)).toEqual(["email", "renew", null]);
    await h.done(p);
  });

  it("removal asks first, Enter never confirms, a double press removes one ID, the last one leads to the first run", async () => {
    const p = await h.page("/#account");
    await p.getByRole("button", { name: "服务 ID ••••81C2" }).click();
    await sheet(p).getByRole("button", { name: "移除" }).click();
    expect(await sheet(p).locator(".note").textContent()).toBe("移除后需要重新输入服务 ID 才能再次使用");
    await sheet(p).focus();
    await p.keyboard.press("Enter");
    expect(await sheet(p).locator(".btns").textContent()).toBe("取消确认移除");
    await sheet(p).getByRole("button", { name: "取消" }).click();
    expect(await sheet(p).locator(".btns").textContent()).toBe("移除联系团队");
    await sheet(p).getByRole("button", { name: "移除" }).click();
    await p.evaluate(() => {
      const b = document.querySelector<HTMLButtonElement>(".sheet .btn.danger")!;
      b.click();
      b.click();
    });
    await poll(() => toast(p)).toBe("已移除");
    expect(await rows(p)).toEqual(["服务 ID ••••3F9A当前使用"]);
    await p.getByRole("button", { name: "服务 ID ••••3F9A" }).click();
    await sheet(p).getByRole("button", { name: "移除" }).click();
    await sheet(p).getByRole("button", { name: "确认移除" }).click();
    await p.locator(".intro").waitFor();
    expect(await p.locator(".dock").count()).toBe(0);
    await h.done(p);
  });

  it("ten saved IDs disable the add button", async () => {
    const p = await h.page("/#account-full");
    await p.locator(".sub-row").nth(9).waitFor();
    expect(await p.getByRole("button", { name: "添加服务 ID" }).isDisabled()).toBe(true);
    await h.done(p);
  });

  it("#quota-unknown shows dashes and no bar", async () => {
    const p = await h.page("/#quota-unknown");
    await p.locator(".quota").waitFor();
    expect(await p.locator(".quota .big").textContent()).toBe("—");
    expect(await p.locator(".meter").count()).toBe(0);
    expect(await p.locator(".q-foot").textContent()).toBe("有效期至 —");
    await h.done(p);
  });

  it("adding a new ID imports and switches to it; the old one switches back from its sheet", async () => {
    const p = await h.page("/#account");
    await p.getByRole("button", { name: "添加服务 ID" }).click();
    expect(await p.locator(".page-title").textContent()).toBe("添加服务 ID");
    expect(await focused(p)).toBe("服务 ID");
    await preview(p, "0123456789abcdef");
    expect(await sheetLabel(p)).toBe("导入服务 ID ••••CDEF？");
    expect(await sheet(p).locator(".note").textContent()).toBe("导入后切换到此服务 ID，连接会短暂中断");
    await sheet(p).focus();
    await p.keyboard.press("Enter");
    await poll(() => toast(p)).toBe("已导入并切换");
    await p.locator(".quota").waitFor();
    expect((await rows(p))[2]).toBe("服务 ID ••••CDEF当前使用");
    await p.getByRole("button", { name: "服务 ID ••••3F9A" }).click();
    await sheet(p).getByRole("button", { name: "切换到此服务 ID" }).click();
    await poll(() => toast(p)).toBe("已切换");
    expect((await rows(p))[0]).toBe("服务 ID ••••3F9A当前使用");
    await h.done(p);
  });
});

describe("first run and import", () => {
  it("#first: the field masks the ID, refuses blanks, and a wrong ID keeps the text with the error", async () => {
    const p = await h.page("/#first");
    const input = previewInput(p);
    await input.waitFor();
    expect(await focused(p)).toBe("服务 ID");
    expect(
      await input.evaluate((el: HTMLInputElement) => [
        el.type,
        el.autocomplete,
        el.spellcheck,
        getComputedStyle(el).getPropertyValue("-webkit-text-security"),
      ]),
    ).toEqual(["text", "off", false, "disc"]);
    const next = p.getByRole("button", { name: "下一步" });
    await input.fill("   ");
    expect(await next.isDisabled()).toBe(true);
    await input.press("Enter");
    expect(await sheet(p).count()).toBe(0);
    await input.fill("0123");
    await input.press("Enter");
    await poll(() => p.locator(".import .err").textContent()).toBe("服务 ID 格式不正确");
    expect(await p.locator(".import .field").getAttribute("class")).toBe("field bad");
    expect(await input.inputValue()).toBe("0123");
    expect(await focused(p)).toBe("服务 ID");
    await input.fill("http://x/0123456789abcdef");
    await input.press("Enter");
    await poll(() => p.locator(".import .err").textContent()).toBe("只能导入澜栈的服务 ID");
    await h.done(p);
  });

  it("a new ID with blanks around it previews, and Enter imports it and leaves the first run", async () => {
    const p = await h.page("/#first");
    await preview(p, "  0123456789abcdef ");
    expect(await sheetLabel(p)).toBe("导入服务 ID ••••CDEF？");
    expect((await facts(p)).map((f) => f[0])).toEqual(["状态", "剩余用量", "有效期至"]);
    expect(await sheet(p).locator(".note").textContent()).toBe("导入后开始连接");
    expect(await sheet(p).locator(".btns").textContent()).toBe("取消导入并连接");
    await sheet(p).focus();
    await p.keyboard.press("Enter");
    await poll(() => toast(p)).toBe("已导入");
    await p.locator(".dock").waitFor();
    await h.done(p);
  });

  it.each([
    ["expired", "服务 ID ••••7D21 有效期已结束", ["状态", "有效期至", "剩余用量"], "仍然保存联系团队"],
    ["traffic", "服务 ID ••••7D21 用量已用完", ["状态", "已用", "有效期至"], "仍然保存联系团队"],
    ["saved", "该服务 ID 已保存", ["状态", "剩余用量", "有效期至"], "取消切换到此服务 ID"],
  ])("#import-%s previews the sample on the add page", async (word, title, labels, buttons) => {
    const p = await h.page(`/#import-${word}`);
    await sheet(p).waitFor();
    expect(await sheetLabel(p)).toBe(title);
    expect((await facts(p)).map((f) => f[0])).toEqual(labels);
    expect(await sheet(p).locator(".btns").textContent()).toBe(buttons);
    await h.done(p);
  });

  it("an expired new ID: Enter presses 联系团队; 仍然保存 keeps it without switching", async () => {
    const p = await h.page("/#import-expired");
    await sheet(p).waitFor();
    expect((await facts(p))[1]).toEqual(["有效期至", expect.stringMatching(/ · 已过 14 天$/), "bad"]);
    await sheet(p).focus();
    await p.keyboard.press("Enter");
    await poll(() => sheetLabel(p)).toBe("联系团队");
    await p.keyboard.press("Escape");
    await preview(p, "mock-traffic");
    expect((await facts(p))[1]).toEqual(["已用", "200.0 GB / 200.0 GB", "bad"]);
    await sheet(p).getByRole("button", { name: "仍然保存" }).click();
    await poll(() => toast(p)).toBe("已保存");
    await p.locator(".quota").waitFor();
    expect(await rows(p)).toHaveLength(3);
    expect((await rows(p))[0]).toBe("服务 ID ••••3F9A当前使用");
    expect(await p.locator(".sub-row .pill").allTextContents()).toEqual(["有效期已结束", "用量已用完"]);
    await h.done(p);
  });

  it("with ten saved IDs the add page still previews, and saving a new ID is refused with the card left open", async () => {
    const p = await h.page("/#import-account-full");
    await sheet(p).waitFor();
    expect(await sheetLabel(p)).toBe("导入服务 ID ••••7D21？");
    await sheet(p).getByRole("button", { name: "导入并切换" }).click();
    await poll(() => toast(p)).toBe("最多保存 10 个服务 ID");
    expect(await sheet(p).getByRole("button", { name: "导入并切换" }).isEnabled()).toBe(true);
    await h.done(p);
  });

  it("the active ID: Escape only closes the card, 关闭 returns to the account tab", async () => {
    const p = await h.page("/#import");
    await preview(p, "3f9a3f9a3f9a3f9a");
    expect(await sheetLabel(p)).toBe("该服务 ID 已保存");
    expect(await sheet(p).locator(".note").textContent()).toBe("正在使用此服务 ID，无需重新导入");
    await p.keyboard.press("Escape");
    await poll(() => sheet(p).count()).toBe(0);
    expect(await previewInput(p).inputValue()).toBe("3f9a3f9a3f9a3f9a");
    expect(await focused(p)).toBe("服务 ID");
    await previewInput(p).press("Enter");
    await sheet(p).getByRole("button", { name: "关闭" }).last().click();
    await p.locator(".quota").waitFor();
    expect(await p.locator(".dock button.on").textContent()).toBe("账户");
    await h.done(p);
  });
});

describe("account and first run screenshots", () => {
  it.each<[string, string, ((p: Page) => Promise<unknown>)?]>([
    ["account", "#account"],
    ["account-active-sheet", "#account", (p) => p.getByRole("button", { name: "服务 ID ••••3F9A" }).click()],
    ["account-expired-sheet", "#account", (p) => p.getByRole("button", { name: "服务 ID ••••81C2" }).click()],
    [
      "account-remove",
      "#account",
      async (p) => {
        await p.getByRole("button", { name: "服务 ID ••••81C2" }).click();
        await sheet(p).getByRole("button", { name: "移除" }).click();
      },
    ],
    ["account-full", "#account-full"],
    ["account-quota-unknown", "#quota-unknown"],
    ["account-locked", "#locked-traffic", (p) => p.locator(".dock button", { hasText: "账户" }).click()],
    ["first", "#first"],
    [
      "first-error",
      "#first",
      async (p) => {
        await previewInput(p).fill("0123");
        await previewInput(p).press("Enter");
        await p.locator(".import .err").getByText("服务 ID 格式不正确").waitFor();
      },
    ],
    ["first-preview", "#first", (p) => preview(p, "0123456789abcdef")],
    ["add", "#import"],
    ["import-ok", "#import-ok"],
    ["import-expired", "#import-expired"],
    ["import-traffic", "#import-traffic"],
    ["import-saved", "#import-saved"],
    ["import-active", "#import", (p) => preview(p, "3f9a3f9a3f9a3f9a")],
    ["import-saved-expired", "#import", (p) => preview(p, "81c281c281c281c2")],
  ])("%s", async (name, hash, act) => {
    const p = await h.page(`/?still${hash}`);
    await p.locator(".app[data-where]").waitFor();
    if (hash.startsWith("#import-")) await sheet(p).waitFor();
    if (act) await act(p);
    await p.locator(".body").waitFor();
    await h.shot(p, name);
    await h.done(p);
  });
});
