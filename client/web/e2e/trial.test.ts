import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { defaultView } from "../src/mock";
import { appPage, calls, stepping, type Harness } from "./harness";
import {
  EMAIL_CODE,
  sheet,
  sheetLabel,
  poll,
  field,
  submit,
  errLine,
  lead,
  focusedName,
  askCode,
  shoot,
  startSheets,
} from "./sheets";

let h: Harness;
beforeAll(async () => {
  h = await startSheets();
});
afterAll(() => h?.close());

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

  it("the 60 s cool-down counts from its deadline: it ends on time, however long each second's render takes", async () => {
    const p = await h.page("/#trial", { clock: true });
    await field(p, "email").waitFor();
    await askCode(p, "alice@mail.cn");
    await poll(stepping(p, 100, () => field(p, "email_code").count())).toBe(1);
    // The deadline was set before this moment, so at most 58 s are left at
    // the pause; from there on time moves only when the test moves it,
    // frames included. The pause lies ahead with room to spare: a pause in
    // the past is refused.
    await p.clock.pauseAt((await p.evaluate(() => Date.now())) + 2000);
    try {
      const again = sheet(p).locator(".code-actions button").first();
      await p.clock.runFor(28_000);
      expect(await again.textContent()).toMatch(/^重新获取（(29|30) 秒）$/);
      await p.clock.runFor(30_000);
      expect(await again.textContent()).toBe("重新获取");
    } finally {
      // The clock belongs to the whole browser: the next pages need it running.
      await p.clock.resume();
    }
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

describe("trial screenshots", () => {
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
  ])("%s", (name, hash, act) => shoot(h, name, hash, act));
});
