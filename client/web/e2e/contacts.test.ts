import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { defaultView } from "../src/mock";
import { appPage, type Harness } from "./harness";
import {
  EMAIL_CODE,
  sheet,
  sheetLabel,
  poll,
  toast,
  field,
  submit,
  errLine,
  lead,
  focusedName,
  global,
  askCode,
  shoot,
  startSheets,
} from "./sheets";

let h: Harness;
beforeAll(async () => {
  h = await startSheets();
});
afterAll(() => h?.close());

describe("find service ID", () => {
  it("#trial-find: code request, a wrong code, then the mailed note", async () => {
    const p = await h.page("/#trial-find");
    await field(p, "email").waitFor();
    expect(await sheetLabel(p)).toBe("找回服务 ID");
    expect(await lead(p)).toBe("填写领取试用时的邮箱，服务 ID 会重新发到这个邮箱。");
    await poll(() => focusedName(p)).toBe("email");
    await askCode(p, "demo@x.cn");
    await field(p, "email_code").waitFor();
    expect(await lead(p)).toBe("如果这个邮箱领过试用，验证码已发到 de***@x.cn，10 分钟内有效。");
    await field(p, "email_code").fill("111111");
    await field(p, "email_code").press("Enter");
    await poll(() => errLine(p)).toBe("验证码不正确");
    expect(await field(p, "email_code").getAttribute("class")).toBe("text-input bad");
    await field(p, "email_code").fill(EMAIL_CODE);
    await field(p, "email_code").press("Enter");
    await p.locator(".trial-mailed").waitFor({ timeout: 5000 });
    expect(await p.locator(".trial-mailed p").textContent()).toBe("服务 ID 已发到 de***@x.cn，请到邮箱复制后粘贴到这里没收到？");
    await h.done(p);
  });

  it("#trial-nomail: resend waits out 60 s, then opens the find sheet with the address, not focused", async () => {
    const p = await h.page("/#trial-nomail", { clock: true });
    await sheet(p).waitFor();
    expect(await sheetLabel(p)).toBe("没收到邮件");
    expect(await sheet(p).locator(".tips li").allTextContents()).toEqual([
      "看看垃圾邮件或广告邮件文件夹",
      "邮件可能要 1–2 分钟才到",
      "确认邮箱 de***@tovan-demo.com 没有填错",
    ]);
    const resend = submit(p);
    // The clock keeps running, so a second may have gone by.
    expect(await resend.textContent()).toMatch(/^重新发送（(5\d|60) 秒）$/);
    await p.clock.fastForward(20_000);
    await poll(() => resend.textContent()).toMatch(/^重新发送（(3\d|40) 秒）$/);
    expect(await resend.isDisabled()).toBe(true);
    await p.clock.fastForward(40_000);
    await poll(() => resend.textContent()).toBe("重新发送");
    await sheet(p).focus();
    await p.keyboard.press("Enter");
    await poll(() => sheetLabel(p)).toBe("找回服务 ID");
    expect(await field(p, "email").inputValue()).toBe("demo@tovan-demo.com");
    expect(await focusedName(p)).not.toBe("email");
    expect(await submit(p).isDisabled()).toBe(true);
    await h.done(p);
  });

  it("from the add page a recovery ends in a toast; a network failure shows the closed face", async () => {
    let p = await h.page("/#import");
    await p.getByRole("button", { name: "找回服务 ID" }).click();
    await askCode(p, "demo@x.cn");
    await field(p, "email_code").fill(EMAIL_CODE);
    await field(p, "email_code").press("Enter");
    await poll(() => toast(p)).toBe("服务 ID 已发到 de***@x.cn");
    expect(await p.locator(".trial-mailed").count()).toBe(0);
    await h.done(p);

    p = await h.page("/#first-trial-offline");
    await p.getByRole("button", { name: "找回服务 ID" }).click();
    await poll(() => sheet(p).locator(".note.beta").count()).toBe(1);
    expect(await sheet(p).locator(".btns").textContent()).toBe("关闭");
    await h.done(p);
  });
});

describe("contacts and share", () => {
  it("#contacts: renewal, the QR code as an image, copy, and Enter sends an e-mail", async () => {
    const p = await h.page("/#contacts");
    await sheet(p).locator(".qr.small img").waitFor();
    expect(await sheet(p).locator(".lead").textContent()).toBe("续用请通过 WhatsApp 或邮箱联系团队");
    expect(await sheet(p).locator(".qr.small img").getAttribute("src")).toMatch(/^data:image\/svg\+xml,/);
    expect(await sheet(p).locator(".qr svg").count()).toBe(0);
    await sheet(p).getByRole("button", { name: "复制号码" }).click();
    await poll(() => toast(p)).toBe("号码已复制");
    expect(await p.evaluate(() => navigator.clipboard.readText())).toBe("+85255501234");
    await sheet(p).getByRole("button", { name: "打开 WhatsApp" }).click();
    expect(await global(p, "__contact")).toEqual(["whatsapp", "renew", null]);
    await sheet(p).focus();
    await p.keyboard.press("Enter");
    expect(await global(p, "__contact")).toEqual(["email", "renew", null]);
    await h.done(p);
  });

  it.each([
    ["contacts-partial", ["即将开放", "support@tovan-demo.com"], true],
    ["contacts-empty", ["即将开放", "即将开放"], false],
  ])("#%s", async (word, values, mail) => {
    const p = await h.page(`/#${word}`);
    await sheet(p).waitFor();
    expect(await sheet(p).locator(".contact-head b").allTextContents()).toEqual(values);
    expect(await sheet(p).locator(".contact-body").count()).toBe(0);
    expect(await sheet(p).locator(".mail-guide").count()).toBe(mail ? 1 : 0);
    await sheet(p).focus();
    await p.keyboard.press("Enter");
    expect(await global(p, "__contact")).toEqual(mail ? ["email", "renew", null] : undefined);
    if (!mail) {
      expect(await sheet(p).locator(".contact-empty p").textContent()).toBe("联系方式即将开放");
      await sheet(p).getByRole("button", { name: "打开官网" }).click();
      expect(await global(p, "__opened")).toBe("home");
    }
    await h.done(p);
  });

  it("the QR placeholder shows until the code comes; no code leaves the buttons", async () => {
    let p = await h.page("/#contacts-qr-wait");
    await sheet(p).waitFor();
    expect(await sheet(p).locator(".sk-qr").getAttribute("aria-label")).toBe("正在生成二维码");
    await h.done(p);
    p = await h.page("/#contacts-no-qr");
    await sheet(p).getByRole("button", { name: "复制号码" }).waitFor();
    await p.waitForLoadState("networkidle");
    expect(await sheet(p).locator(".contact-body > *").count()).toBe(1);
    await h.done(p);
  });

  it("#share: tail, image, copy, and Tab stays in the sheet", async () => {
    const p = await h.page("/#share");
    await sheet(p).waitFor();
    expect(await sheetLabel(p)).toBe("在手机上使用");
    expect(await sheet(p).locator(".qr img").getAttribute("src")).toMatch(/^data:image\/svg\+xml,/);
    expect(await sheet(p).locator(".link-row span").textContent()).toBe("服务 ID 尾号 3F9A");
    const order: string[] = [];
    for (let i = 0; i < 3; i++) {
      await p.keyboard.press("Tab");
      order.push(await focusedName(p));
    }
    expect(order).toEqual(["关闭", "复制服务 ID", "关闭"]);
    await sheet(p).getByRole("button", { name: "复制服务 ID" }).click();
    await poll(() => toast(p)).toBe("服务 ID 已复制");
    await sheet(p).focus();
    await p.keyboard.press("Enter");
    expect(await sheet(p).count()).toBe(1);
    await h.done(p);
  });
});

describe("texts from outside are set as text, pictures only as images", () => {
  const HOSTILE = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=1</script>';
  const SVG = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 4 4" onload="window.__pwned=1"><script>window.__pwned=1</script><rect width="4" height="4"/></svg>`;

  it("contacts, share, saved rows, previews and captcha", async () => {
    const v = defaultView(Math.floor(Date.now() / 1000), Date.now());
    v.contacts = { email: `a${HOSTILE}@x.cn`, whatsapp: `+852${HOSTILE}`, whatsapp_text: HOSTILE };
    v.saved[1].masked = `••••${HOSTILE}`;
    let p = await appPage(
      h,
      v,
      {
        share: { ok: { tail: HOSTILE, svg: SVG } },
        contact_qr: { ok: SVG },
        preview_sub: { ok: { ...v.sub, masked: HOSTILE, status: "ok", saved: false, active: false } },
      },
      "#contacts",
    );
    await sheet(p).locator(".qr.small img").waitFor();
    expect(await sheet(p).locator(".contact-head b").allTextContents()).toEqual([`+852${HOSTILE}`, `a${HOSTILE}@x.cn`]);
    await p.keyboard.press("Escape");
    await p.getByRole("button", { name: "在手机上使用" }).first().click();
    await sheet(p).locator(".qr img").waitFor();
    expect(await sheet(p).locator(".link-row span").textContent()).toBe(`服务 ID 尾号 ${HOSTILE}`);
    await p.keyboard.press("Escape");
    await p.locator(".dock button", { hasText: "账户" }).click();
    expect(await p.locator(".sub-row .tx b").nth(1).textContent()).toBe(`服务 ID ••••${HOSTILE}`);
    await p.getByRole("button", { name: "添加服务 ID" }).click();
    await p.locator(".import input").fill("0123456789abcdef");
    await p.locator(".import input").press("Enter");
    await poll(() => sheetLabel(p)).toBe(`导入服务 ID ${HOSTILE}？`);
    expect(await p.locator("script:not([src]), .sheet svg:not(.ic), .sub-row img").count()).toBe(0);
    expect(await global(p, "__pwned")).toBeUndefined();
    await h.done(p);

    v.saved = [];
    v.sub = null;
    p = await appPage(
      h,
      v,
      {
        trial_status: { ok: { ok: true, open: true, error: null } },
        trial_captcha: { ok: { ok: true, captcha_id: "c1", image: `data:text/html,${HOSTILE}` } },
      },
      "#trial",
    );
    await poll(() => sheet(p).locator(".captcha-img").textContent()).toBe("点击重试");
    expect(await sheet(p).locator(".captcha-img img").count()).toBe(0);
    expect(await global(p, "__pwned")).toBeUndefined();
    await h.done(p);
  });
});

describe("find, contacts and share screenshots", () => {
  it.each<[string, string, ((p: Page) => Promise<unknown>)?]>([
    ["find-email", "#trial-find", (p) => sheet(p).locator(".captcha-img img").waitFor()],
    [
      "find-code",
      "#trial-find",
      async (p) => {
        await askCode(p, "demo@x.cn");
        await field(p, "email_code").waitFor();
      },
    ],
    [
      "find-closed",
      "#first-trial-offline",
      async (p) => {
        await p.getByRole("button", { name: "找回服务 ID" }).click();
        await sheet(p).locator(".note.beta").waitFor();
      },
    ],
    ["nomail", "#trial-nomail", (p) => sheet(p).locator(".tips").waitFor()],
    ["contacts", "#contacts", (p) => sheet(p).locator(".qr.small img").waitFor()],
    ["contacts-partial", "#contacts-partial", (p) => sheet(p).waitFor()],
    ["contacts-empty", "#contacts-empty", (p) => sheet(p).waitFor()],
    ["contacts-qr-wait", "#contacts-qr-wait", (p) => sheet(p).waitFor()],
    ["share", "#share", (p) => sheet(p).locator(".qr img").waitFor()],
  ])("%s", (name, hash, act) => shoot(h, name, hash, act));
});
