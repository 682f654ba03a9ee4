import { describe, expect, it } from "vitest";
import { findCodeOutcome, findFace } from "../src/findid";
import {
  asTrialError,
  canAskCode,
  captchaOutcome,
  cleanCode,
  errorMark,
  formatWait,
  secondsLeft,
  untilNextSecond,
  trialErrorText,
} from "../src/form";
import { claimOutcome, sendOutcome, trialFace } from "../src/trial";
import type { TrialResult } from "../src/view";

const result = (fields: Partial<TrialResult>): TrialResult => ({
  ok: false,
  error: null,
  retry_after: null,
  open: null,
  sms_required: null,
  days: null,
  quota_gb: null,
  captcha_id: null,
  image: null,
  email_masked: null,
  cooldown_s: null,
  ttl_s: null,
  sms: null,
  expires_at: null,
  mail_sent: null,
  ...fields,
});
const fail = (error: string | null, retry_after: number | null = null) => result({ error, retry_after });
const NOW = 1_800_000_000_000;

describe("wait and error texts", () => {
  it.each([
    [59, "59 秒"],
    [60, "1 分钟"],
    [61, "2 分钟"],
    [3599, "60 分钟"],
    [3600, "1 小时"],
    [3601, "2 小时"],
    [86400, "24 小时"],
  ])("formatWait(%i)", (t, want) => expect(formatWait(t)).toBe(want));

  it.each<[string | null, number | null, string]>([
    ["cooldown", 45, "验证码已发送，45 秒后可重新获取"],
    ["cooldown", null, "验证码已发送，请稍后再重新获取"],
    ["busy", 600, "现在申请的人有点多，请 10 分钟后再试"],
    ["rate_limited", 3601, "操作太频繁了，请 2 小时后再试"],
    ["rate_limited", null, "操作太频繁了，请稍后再试"],
    ["rate_limited", 0, "操作太频繁了，请稍后再试"],
    ["daily_full", 10800, "今天的试用名额已经领完了，请明天再来"],
    ["resend_limit", null, "今天找回的次数已经用完，请明天再试"],
    ["sms_code_invalid", null, "短信验证码不正确"],
    ["something_new", null, "操作失败。稍后重试，或联系团队"],
    ["toString", null, "操作失败。稍后重试，或联系团队"],
    [null, null, "操作失败。稍后重试，或联系团队"],
  ])("trialErrorText(%s, %s)", (code, retry, want) => expect(trialErrorText(code, retry)).toBe(want));

  it.each([
    ["email_disposable", "email"],
    ["captcha_expired", "captcha"],
    ["code_attempts", "code"],
    ["sms_code_invalid", null],
    ["already_used", null],
  ])("%s marks %s", (code, want) => expect(errorMark({ code, retry: null })).toBe(want));

  it("a call that failed as a whole, or an answer without a kind, is a network failure", () => {
    expect(asTrialError(null)).toEqual({ code: "network", retry: null });
    expect(asTrialError(fail(null, 5))).toEqual({ code: "network", retry: 5 });
    expect(asTrialError(fail("busy", 600))).toEqual({ code: "busy", retry: 600 });
  });
});

describe("trial steps", () => {
  it.each<[string, TrialResult | null, ReturnType<typeof sendOutcome>]>([
    ["sent", result({ ok: true, email_masked: "al***@mail.cn", cooldown_s: 30 }), { kind: "sent", masked: "al***@mail.cn", deadline: NOW + 30_000 }],
    ["sent, cool-down missing: 60 s", result({ ok: true }), { kind: "sent", masked: "", deadline: NOW + 60_000 }],
    ["sent, cool-down 0: at once", result({ ok: true, cooldown_s: 0 }), { kind: "sent", masked: "", deadline: NOW }],
    ["paused closes", fail("paused"), { kind: "closed" }],
    ["no answer closes", null, { kind: "closed" }],
    ["cooldown moves the deadline", fail("cooldown", 45), { kind: "error", err: { code: "cooldown", retry: 45 }, deadline: NOW + 45_000, newCaptcha: false }],
    ["cooldown without a wait keeps it", fail("cooldown"), { kind: "error", err: { code: "cooldown", retry: null }, deadline: null, newCaptcha: false }],
    ["captcha kinds bring a new one", fail("captcha_required"), { kind: "error", err: { code: "captcha_required", retry: null }, deadline: null, newCaptcha: true }],
    ["other failures only show", fail("already_used"), { kind: "error", err: { code: "already_used", retry: null }, deadline: null, newCaptcha: false }],
  ])("send: %s", (_, r, want) => expect(sendOutcome(r, NOW)).toEqual(want));

  it.each<[string, TrialResult | null, ReturnType<typeof claimOutcome>]>([
    ["granted", result({ ok: true, email_masked: "bo***@x.cn", mail_sent: true }), { kind: "done", masked: "bo***@x.cn", sent: true }],
    ["mail state unknown counts as sent", result({ ok: true }), { kind: "done", masked: "al***@mail.cn", sent: true }],
    ["mail still on its way", result({ ok: true, mail_sent: false }), { kind: "done", masked: "al***@mail.cn", sent: false }],
    ["paused closes", fail("paused"), { kind: "closed" }],
    ["network stays in the code step", null, { kind: "error", err: { code: "network", retry: null } }],
    ["wrong code", fail("code_invalid"), { kind: "error", err: { code: "code_invalid", retry: null } }],
  ])("claim: %s", (_, r, want) => expect(claimOutcome(r, "al***@mail.cn")).toEqual(want));

  const open = result({ ok: true, open: true });
  it.each<[string, TrialResult | null, boolean, boolean, string]>([
    ["checking", null, false, false, "checking"],
    ["open", open, false, false, "email"],
    ["open flag null", result({ ok: true }), false, false, "closed"],
    ["status failed", fail("network"), false, false, "closed"],
    ["captcha down", open, true, false, "closed"],
    ["closed by a step", open, false, true, "closed"],
  ])("face: %s", (_, status, down, closed, want) => expect(trialFace(status, down, closed, "email")).toBe(want));

  it("the code field keeps six digits of what is typed or pasted", () => {
    expect(cleanCode("12 34-56")).toBe("123456");
    expect(cleanCode("１２3abc4567")).toBe("34567");
    expect(cleanCode("1234567")).toBe("123456");
  });

  it.each<[boolean, string, string, boolean, boolean]>([
    [false, " a@b ", "k7mpx", true, true],
    [true, "a@b", "k7mpx", true, false],
    [false, "ab", "k7mpx", true, false],
    [false, "a@b", "  ", true, false],
    [false, "a@b", "k7mpx", false, false],
  ])("ask for a code: busy %s, %j, %j, captcha %s -> %s", (busy, email, answer, cap, want) => {
    expect(canAskCode(busy, email, answer, cap ? { id: "c", image: "data:image/png;base64,AA" } : null)).toBe(want);
  });

  it("a countdown's next wait ends where its shown second changes", () => {
    const cases: [number, number][] = [
      [60_000, 1000],
      [59_984, 984],
      [59_001, 1],
      [1, 1],
      [0, 0],
      [-20, 0],
    ];
    for (const [left, wait] of cases) {
      expect(untilNextSecond(NOW + left, NOW), `${left}`).toBe(wait);
      if (wait > 0) expect(secondsLeft(NOW + left, NOW + wait)).toBe(secondsLeft(NOW + left, NOW) - 1);
    }
  });

  it("countdowns round up and stop at 0", () => {
    expect([secondsLeft(NOW + 42_000, NOW), secondsLeft(NOW + 41_001, NOW), secondsLeft(NOW - 5, NOW)]).toEqual([42, 42, 0]);
  });
});

describe("captcha", () => {
  it.each<[string, TrialResult | null, { cap: boolean; down: boolean }]>([
    ["a picture", result({ ok: true, captcha_id: "c1", image: "data:image/svg+xml;base64,PHN2Zy8+" }), { cap: true, down: false }],
    ["no answer", null, { cap: false, down: true }],
    ["unavailable", fail("unavailable"), { cap: false, down: true }],
    ["rate limited leaves the form", fail("rate_limited", 30), { cap: false, down: false }],
    ["an address instead of a picture", result({ ok: true, captcha_id: "c1", image: "https://x.example/c.png" }), { cap: false, down: false }],
    ["a script address", result({ ok: true, captcha_id: "c1", image: "javascript:alert(1)" }), { cap: false, down: false }],
    ["an HTML data address", result({ ok: true, captcha_id: "c1", image: "data:text/html,<script>1</script>" }), { cap: false, down: false }],
  ])("%s", (_, r, want) => {
    const out = captchaOutcome(r);
    expect({ cap: out.cap !== null, down: out.down }).toEqual(want);
  });
});

describe("find service ID", () => {
  it.each<[string, TrialResult | null, ReturnType<typeof findCodeOutcome>]>([
    ["sent", result({ ok: true, email_masked: "de***@x.cn" }), { kind: "sent", masked: "de***@x.cn" }],
    ["cooldown brings a new captcha", fail("cooldown", 30), { kind: "error", err: { code: "cooldown", retry: 30 }, newCaptcha: true }],
    ["captcha kind", fail("captcha_invalid"), { kind: "error", err: { code: "captcha_invalid", retry: null }, newCaptcha: true }],
    ["paused is only shown", fail("paused"), { kind: "error", err: { code: "paused", retry: null }, newCaptcha: false }],
    ["no answer", null, { kind: "error", err: { code: "network", retry: null }, newCaptcha: false }],
  ])("code request: %s", (_, r, want) => expect(findCodeOutcome(r)).toEqual(want));

  it.each<[string, boolean, boolean, string | null, string]>([
    ["open", false, false, null, "code"],
    ["status not ok", true, false, null, "closed"],
    ["captcha down", false, true, null, "closed"],
    ["a network error shown", false, false, "network", "closed"],
    ["another error shown", false, false, "code_invalid", "code"],
  ])("face: %s", (_, closed, down, code, want) =>
    expect(findFace(closed, down, code ? { code, retry: null } : null, "code")).toBe(want),
  );
});
