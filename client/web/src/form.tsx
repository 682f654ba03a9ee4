// The parts of the e-mail forms that the trial and the ID finder share:
// fields, the captcha, the countdown and the texts of the service's failures.
import { useEffect, useReducer, useRef, useState } from "preact/hooks";
import type { Api } from "./api";
import { CONTACT_TEAM, GENERIC_ERROR } from "./text";
import type { TrialResult } from "./view";

export const PAUSED_TEXT = "免费试用暂时没有开放，有需要请联系团队。";

export interface TrialError {
  code: string;
  retry: number | null;
}

const CONTACT_KINDS = ["already_used", "device_used", "blocked", "phone_invalid"];
const CAPTCHA_KINDS = ["captcha_required", "captcha_expired", "captcha_invalid"];

const TRIAL_TEXT: Record<string, string> = {
  network: "网络连接失败，请检查网络后重试",
  unavailable: "暂时无法完成，请稍后再试",
  internal: "暂时无法完成，请稍后再试",
  bad_input: "请检查填写的内容",
  bad_request: "请检查填写的内容",
  paused: PAUSED_TEXT,
  busy: "现在申请的人有点多，请稍后再试",
  rate_limited: "操作太频繁了，请稍后再试",
  cooldown: "验证码已发送，请稍后再重新获取",
  ip_limited: "这个网络今天已经领过试用了，请明天再试",
  daily_full: "今天的试用名额已经领完了，请明天再来",
  captcha_required: "请填写图形校验",
  captcha_expired: "图形校验已过期，已换一张",
  captcha_invalid: "图形校验不正确，已换一张",
  email_invalid: "请填写有效的邮箱",
  email_disposable: "请使用常用邮箱，不支持临时邮箱",
  phone_invalid: "这一步暂时需要手机号，请联系团队",
  phone_not_mobile: "请填写手机号，不支持座机号码",
  phone_region: "暂只支持中国大陆和港澳台手机号",
  phone_virtual: "请使用常用手机号，不支持虚拟运营商号码",
  blocked: "暂时没法为这个邮箱提供试用",
  already_used: "这个邮箱已经领过试用了。想继续使用，请联系团队。",
  device_used: "这台电脑已经领过试用了。想继续使用，请联系团队。",
  code_missing: "请先获取邮箱验证码",
  code_expired: "验证码已过期，请重新获取",
  code_attempts: "验证码错误次数太多，请重新获取",
  code_invalid: "验证码不正确",
  sms_code_missing: "请先获取短信验证码",
  sms_code_expired: "短信验证码已过期，请重新获取",
  sms_code_attempts: "短信验证码错误次数太多，请重新获取",
  sms_code_invalid: "短信验证码不正确",
  sms_unavailable: "短信暂时发不出去，请稍后再试",
  mail_rejected: "邮件发送失败，请检查邮箱是否填写正确",
  resend_limit: "今天找回的次数已经用完，请明天再试",
};

export function formatWait(t: number): string {
  if (t >= 3600) return `${Math.ceil(t / 3600)} 小时`;
  if (t >= 60) return `${Math.ceil(t / 60)} 分钟`;
  return `${t} 秒`;
}

export function trialErrorText(code: string | null | undefined, retry: number | null | undefined): string {
  if (retry != null && retry > 0) {
    const wait = formatWait(retry);
    if (code === "rate_limited") return `操作太频繁了，请 ${wait}后再试`;
    if (code === "busy") return `现在申请的人有点多，请 ${wait}后再试`;
    if (code === "cooldown") return `验证码已发送，${wait}后可重新获取`;
  }
  return (code && Object.hasOwn(TRIAL_TEXT, code) && TRIAL_TEXT[code]) || GENERIC_ERROR;
}

// The field a failure points at.
export function errorMark(err: TrialError | null): "email" | "captcha" | "code" | null {
  const code = err?.code ?? "";
  if (code.startsWith("email")) return "email";
  if (code.startsWith("captcha")) return "captcha";
  if (code.startsWith("code")) return "code";
  return null;
}

// A call that failed as a whole, or an answer without a kind, is a network failure.
export function asTrialError(r: TrialResult | null): TrialError {
  return { code: r?.error || "network", retry: r?.retry_after ?? null };
}

export const isCaptchaKind = (code: string) => CAPTCHA_KINDS.includes(code);

export function secondsLeft(deadline: number, now: number): number {
  return Math.max(0, Math.ceil((deadline - now) / 1000));
}

// Milliseconds until the shown second changes. Each wait aims at the
// deadline, so the time a render takes before the next wait starts never
// adds up over the countdown.
export function untilNextSecond(deadline: number, now: number): number {
  const ms = deadline - now;
  return ms <= 0 ? 0 : ms - (Math.ceil(ms / 1000) - 1) * 1000;
}

export function useCountdown(deadline: number): number {
  const [, bump] = useReducer((n: number) => n + 1, 0);
  const left = secondsLeft(deadline, Date.now());
  useEffect(() => {
    if (left <= 0) return;
    const t = setTimeout(bump, untilNextSecond(deadline, Date.now()));
    return () => clearTimeout(t);
  });
  return left;
}

export const answered = (call: Promise<TrialResult>): Promise<TrialResult | null> => call.catch(() => null);

interface TextFieldProps {
  name: string;
  label: string;
  type?: string;
  inputMode?: "numeric" | "email" | "text";
  placeholder?: string;
  maxLength?: number;
  value: string;
  set: (v: string) => void;
  clean?: (v: string) => string;
  autoFocus?: boolean;
  bad?: boolean;
}

export function TextField(props: TextFieldProps) {
  const ref = useRef<HTMLInputElement>(null);
  // After the sheet has taken the focus for itself.
  useEffect(() => {
    if (props.autoFocus) ref.current?.focus({ preventScroll: true });
  }, []);
  return (
    <label class="tfield">
      <span class="label">{props.label}</span>
      <input
        ref={ref}
        class={props.bad ? "text-input bad" : "text-input"}
        name={props.name}
        type={props.type ?? "text"}
        inputMode={props.inputMode}
        placeholder={props.placeholder}
        maxLength={props.maxLength}
        value={props.value}
        autocomplete="off"
        spellcheck={false}
        onInput={(e) => {
          const el = e.currentTarget;
          const v = props.clean ? props.clean(el.value) : el.value;
          if (v !== el.value) el.value = v;
          props.set(v);
        }}
      />
    </label>
  );
}

// Only digits, at most six: a pasted "12 34-56" is the code 123456.
export const cleanCode = (v: string) => v.replace(/\D/g, "").slice(0, 6);

export function CodeField({ value, set, bad }: { value: string; set: (v: string) => void; bad: boolean }) {
  return (
    <TextField
      name="email_code"
      label="邮箱验证码"
      inputMode="numeric"
      placeholder="6 位数字"
      value={value}
      set={set}
      clean={cleanCode}
      autoFocus
      bad={bad}
    />
  );
}

export interface Captcha {
  id: string;
  image: string;
}

// The picture is shown only as an image, and only when it is an inline picture.
const inlineImage = (s: string) => /^data:image\/(png|jpeg|gif|webp|svg\+xml)[;,]/i.test(s);

export function captchaOutcome(r: TrialResult | null): { cap: Captcha | null; down: boolean } {
  if (r?.ok && r.captcha_id && r.image && inlineImage(r.image)) return { cap: { id: r.captcha_id, image: r.image }, down: false };
  const down = !r || r.error === "network" || r.error === "unavailable" || r.error === "paused";
  return { cap: null, down };
}

export function useCaptcha(api: Api) {
  const [cap, setCap] = useState<Captcha | null>(null);
  const [answer, setAnswer] = useState("");
  const [failed, setFailed] = useState(false);
  const [down, setDown] = useState(false);
  const run = useRef(0);
  const alive = useRef(true);
  const load = () => {
    const mine = ++run.current;
    setAnswer("");
    setFailed(false);
    answered(api.trialCaptcha()).then((r) => {
      if (!alive.current || mine !== run.current) return;
      const out = captchaOutcome(r);
      setCap(out.cap);
      setFailed(!out.cap);
      setDown(out.down);
    });
  };
  useEffect(() => {
    load();
    return () => {
      alive.current = false;
    };
  }, []);
  const view = (bad: boolean) => (
    <label class="tfield">
      <span class="label">图形校验</span>
      <span class="captcha-row">
        <input
          class={bad ? "text-input bad" : "text-input"}
          name="captcha"
          autocomplete="off"
          spellcheck={false}
          maxLength={8}
          placeholder="右侧字符"
          value={answer}
          onInput={(e) => setAnswer(e.currentTarget.value)}
        />
        <button type="button" class="captcha-img" aria-label="换一张" title="换一张" onClick={load}>
          {cap ? <img src={cap.image} alt="图形校验" draggable={false} /> : failed ? "点击重试" : "加载中"}
        </button>
      </span>
    </label>
  );
  return { cap, answer, load, view, down };
}

export function TrialErrorLine({ err, contact }: { err: TrialError | null; contact?: () => void }) {
  return (
    <p class="err" aria-live="polite">
      {err && trialErrorText(err.code, err.retry)}
      {err && contact && CONTACT_KINDS.includes(err.code) && (
        <button type="button" class="text-btn inline" onClick={contact}>
          {CONTACT_TEAM}
        </button>
      )}
    </p>
  );
}

// Enabled when not busy, the e-mail holds an at sign and a captcha is answered.
export const canAskCode = (busy: boolean, email: string, answer: string, cap: Captcha | null) =>
  !busy && email.trim().includes("@") && answer.trim() !== "" && cap !== null;
