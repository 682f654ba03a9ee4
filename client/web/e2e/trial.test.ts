import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { defaultView } from "../src/mock";
import { appPage, calls, startHarness, stepping, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
  await h.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: h.url });
});
afterAll(() => h?.close());

const EMAIL_CODE = "246810";
const sheet = (p: Page) => p.locator(".sheet");
const sheetLabel = (p: Page) => sheet(p).getAttribute("aria-label");
// The demonstration backend answers some calls after up to 1.2 s.
const poll = <T>(fn: () => Promise<T> | T) => expect.poll(fn, { timeout: 8000 });
const toast = (p: Page) => p.locator(".toast.on").textContent();
const field = (p: Page, name: string) => sheet(p).locator(`input[name="${name}"]`);
const submit = (p: Page) => sheet(p).locator(".btns .btn.pri");
const errLine = (p: Page) => sheet(p).locator("p.err").textContent();
const lead = (p: Page) => sheet(p).locator(".note").first().textContent();
const focusedName = (p: Page) =>
  p.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    return el?.getAttribute("name") || el?.getAttribute("aria-label") || el?.textContent?.trim() || "";
  });
const global = (p: Page, key: string) => p.evaluate((k) => (window as unknown as Record<string, unknown>)[k], key);

async function askCode(p: Page, email: string) {
  await field(p, "email").fill(email);
  await sheet(p).locator(".captcha-img img").waitFor();
  await field(p, "captcha").fill("ABCDE");
  await field(p, "captcha").press("Enter");
}

describe("trial sign-up", () => {
  it("#trial: e-mail step, code step with its countdown, a wrong code, then the mailed note", async () => {
    const p = await h.page("/#trial", { clock: true });
    await field(p, "email").waitFor();
    expect(await sheet(p).locator(".sh-head b").textContent()).toBe("免费试用 7 天");
    expect(await lead(p)).toBe("7 天内可以用 1 GB。服务 ID 只发到你的邮箱，每个邮箱只能领一次。");
    await poll(() => focusedName(p)).toBe("email");
    expect(await submit(p).textContent()).toBe("获取邮箱验证码");
    await field(p, "email").fill("alice@mail.cn");
    expect(await submit(p).isDisabled()).toBe(true);
    const order: string[] = [];
    for (let i = 0; i < 3; i++) {
      await p.keyboard.press("Tab");
      order.push(await focusedName(p));
    }
    expect(order).toEqual(["captcha", "换一张", "关闭"]);
    await askCode(p, "alice@mail.cn");
    await poll(stepping(p, 100, () => field(p, "email_code").count())).toBe(1);
    expect(await lead(p)).toBe("验证码已发到 al***@mail.cn，10 分钟内有效。没收到请看看垃圾邮件。");
    await poll(() => focusedName(p)).toBe("email_code");
    const again = sheet(p).locator(".code-actions button").first();
    expect(await again.textContent()).toMatch(/^重新获取（(5\d|60) 秒）$/);
    expect(await again.isDisabled()).toBe(true);
    await p.keyboard.insertText("12 34-56");
    expect(await field(p, "email_code").inputValue()).toBe("123456");
    await p.keyboard.press("Enter");
    expect(await submit(p).textContent()).toBe("正在领取");
    await poll(stepping(p, 200, () => errLine(p))).toBe("验证码不正确");
    expect(await field(p, "email_code").getAttribute("class")).toBe("text-input bad");
    await field(p, "email_code").fill(EMAIL_CODE);
    await sheet(p).focus();
    await p.keyboard.press("Enter");
    await poll(stepping(p, 200, () => p.locator(".trial-mailed").count())).toBe(1);
    expect(await p.locator(".trial-mailed p").textContent()).toBe("服务 ID 已发到 al***@mail.cn，请到邮箱复制后粘贴到这里没收到？");
    expect(await p.locator(".trial-entry").count()).toBe(0);
    await poll(() => focusedName(p)).toBe("服务 ID");
    await h.done(p);
  });

  it("failures of the e-mail step show their texts; a captcha kind brings a new, empty answer", async () => {
    const p = await h.page("/#trial", { clock: true });
    for (const [email, text] of [
      ["busy@x.cn", "现在申请的人有点多，请 10 分钟后再试"],
      ["full@x.cn", "今天的试用名额已经领完了，请明天再来"],
      ["bad@x", "请填写有效的邮箱"],
    ]) {
      await askCode(p, email);
      await poll(stepping(p, 100, () => errLine(p))).toBe(text);
    }
    expect(await field(p, "email").getAttribute("class")).toBe("text-input bad");
    await field(p, "email").fill("bob@x.cn");
    await field(p, "captcha").fill("ABC");
    await field(p, "captcha").press("Enter");
    await poll(stepping(p, 100, () => errLine(p))).toBe("图形校验不正确，已换一张");
    expect(await field(p, "captcha").inputValue()).toBe("");
    expect(await field(p, "captcha").getAttribute("class")).toBe("text-input bad");
    await h.done(p);
  });

  it("#trial-used: already used offers 联系团队, which closes the sheet and opens the contacts", async () => {
    const p = await h.page("/#trial-used");
    await poll(() => errLine(p)).toBe("这个邮箱已经领过试用了。想继续使用，请联系团队。联系团队");
    await sheet(p).locator(".err .text-btn").click();
    await poll(() => sheetLabel(p)).toBe("联系团队");
    expect(await sheet(p).locator(".lead").count()).toBe(0);
    expect(await sheet(p).count()).toBe(1);
    await h.done(p);
  });

  it.each(["trial-paused", "trial-offline", "trial-nocaptcha"])("#%s shows the closed face; Enter opens the contacts", async (word) => {
    const p = await h.page(`/#${word}`);
    await poll(() => sheet(p).locator(".note.beta").textContent()).toBe("免费试用暂时没有开放，有需要请联系团队。");
    expect(await sheet(p).locator(".btns").textContent()).toBe("关闭联系团队");
    await sheet(p).focus();
    await p.keyboard.press("Enter");
    await poll(() => sheetLabel(p)).toBe("联系团队");
    await h.done(p);
  });

  it("#trial-closes: a send answered paused turns the sheet to the closed face", async () => {
    const p = await h.page("/#trial-closes");
    await askCode(p, "alice@mail.cn");
    await sheet(p).locator(".note.beta").waitFor();
    await h.done(p);
  });

  it("#trial-code: 修改邮箱 keeps the address; after the cool-down 重新获取 sends again and restarts it", async () => {
    const p = await h.page("/#trial-code", { clock: true });
    await field(p, "email_code").waitFor();
    expect(await lead(p)).toBe("验证码已发到 de***@tovan-demo.com，10 分钟内有效。没收到请看看垃圾邮件。");
    const again = sheet(p).locator(".code-actions button").first();
    expect(await again.textContent()).toMatch(/^重新获取（(3\d|4[0-2]) 秒）$/);
    await sheet(p).getByRole("button", { name: "修改邮箱" }).click();
    expect(await field(p, "email").inputValue()).toBe("demo@tovan-demo.com");
    await askCode(p, "demo@tovan-demo.com");
    await field(p, "email_code").fill("123");
    await p.clock.fastForward(61_000);
    await poll(() => again.textContent()).toBe("重新获取");
    await again.click();
    await poll(() => again.textContent()).toMatch(/^重新获取（(5\d|60) 秒）$/);
    expect(await field(p, "email_code").inputValue()).toBe("");
    await h.done(p);
  });

  it("重新获取 answered captcha_required goes back to the e-mail step with the answer marked", async () => {
    const p = await h.page("/#trial-code", { clock: true });
    await field(p, "email_code").waitFor();
    await p.clock.fastForward(43_000);
    const again = sheet(p).locator(".code-actions button").first();
    await poll(() => again.textContent()).toBe("重新获取");
    await again.click();
    await poll(() => errLine(p)).toBe("请填写图形校验");
    expect(await field(p, "email").inputValue()).toBe("demo@tovan-demo.com");
    expect(await field(p, "captcha").getAttribute("class")).toBe("text-input bad");
    expect(await field(p, "captcha").inputValue()).toBe("");
    await h.done(p);
  });

  it("#trial-checking holds the checking face", async () => {
    const p = await h.page("/#trial-checking");
    await poll(() => sheet(p).locator(".note").textContent()).toBe("正在查询…");
    await h.done(p);
  });
});

describe("trial sign-up inside the application", () => {
  it("a double press sends one request; a claim whose mail is on its way says so", async () => {
    const v = defaultView(Math.floor(Date.now() / 1000), Date.now());
    v.saved = [];
    v.sub = null;
    const p = await appPage(
      h,
      v,
      {
        trial_status: { ok: { ok: true, open: true, days: null, quota_gb: null } },
        trial_captcha: { ok: { ok: true, captcha_id: "c1", image: "data:image/svg+xml;base64,PHN2Zy8+" } },
        trial_send_code: { ok: { ok: true, email_masked: "ca***@x.cn", cooldown_s: 0 } },
        trial_verify: { ok: { ok: true, email_masked: null, mail_sent: false } },
      },
      "#trial",
    );
    await field(p, "email").fill("carol@x.cn");
    await field(p, "captcha").fill("k7mpx");
    await p.evaluate(() => {
      const b = document.querySelector<HTMLButtonElement>(".sheet .btns .btn.pri")!;
      b.click();
      b.click();
    });
    await field(p, "email_code").waitFor();
    expect(await sheet(p).getByRole("button", { name: "重新获取" }).isEnabled()).toBe(true);
    await field(p, "email_code").fill("135790");
    await field(p, "email_code").press("Enter");
    await p.locator(".trial-mailed").waitFor();
    expect(await p.locator(".trial-mailed p").textContent()).toBe(
      "服务 ID 正在发往 ca***@x.cn，几分钟内送达，请到邮箱复制后粘贴到这里没收到？",
    );
    const sent = (await calls(p)).filter(([c]) => c.startsWith("trial_"));
    expect(sent.map(([c]) => c).sort()).toEqual(["trial_captcha", "trial_send_code", "trial_status", "trial_verify"]);
    expect(sent.map(([c]) => c).slice(2)).toEqual(["trial_send_code", "trial_verify"]);
    expect(sent[2][1]).toEqual({ email: "carol@x.cn", phone: "", captchaId: "c1", captchaAnswer: "k7mpx" });
    expect(sent[3][1]).toEqual({ email: "carol@x.cn", phone: "", emailCode: "135790", smsCode: null });
    await h.done(p);
  });
});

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

describe("trial, find, contacts and share screenshots", () => {
  it.each<[string, string, ((p: Page) => Promise<unknown>)?]>([
    ["trial-checking", "#trial-checking", (p) => sheet(p).getByText("正在查询…").waitFor()],
    ["trial-closed", "#trial-paused", (p) => sheet(p).locator(".note.beta").waitFor()],
    ["trial-email", "#trial", (p) => sheet(p).locator(".captcha-img img").waitFor()],
    [
      "trial-email-error",
      "#trial",
      async (p) => {
        await askCode(p, "full@x.cn");
        await sheet(p).locator("p.err").getByText("今天的试用名额已经领完了，请明天再来").waitFor();
      },
    ],
    ["trial-code", "#trial-code", (p) => field(p, "email_code").waitFor()],
    ["trial-used", "#trial-used", (p) => sheet(p).locator(".err .text-btn").waitFor()],
    ["trial-done", "#trial-done", (p) => p.locator(".trial-mailed").waitFor()],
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
  ])("%s", async (name, hash, act) => {
    const p = await h.page(`/?still${hash}`);
    await p.locator(".app[data-where]").waitFor();
    if (act) await act(p);
    await h.shot(p, name);
    await h.done(p);
  });
});
