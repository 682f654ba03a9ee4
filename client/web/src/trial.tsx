import { useEffect, useRef, useState } from "preact/hooks";
import type { Api } from "./api";
import { DEMO_EMAIL, DEMO_MASKED } from "./demo";
import {
  PAUSED_TEXT,
  CodeField,
  TextField,
  TrialErrorLine,
  answered,
  asTrialError,
  canAskCode,
  errorMark,
  isCaptchaKind,
  useCaptcha,
  useCountdown,
  type TrialError,
} from "./form";
import { hashWord } from "./nav";
import { CONTACT_TEAM } from "./text";
import type { TrialResult } from "./view";
import { Sheet, SheetHead, useBusy } from "./widgets";

export const NO_ANSWER = { ok: false, error: "network" } as TrialResult;

export type SendOutcome =
  | { kind: "sent"; masked: string; deadline: number }
  | { kind: "closed" }
  | { kind: "error"; err: TrialError; deadline: number | null; newCaptcha: boolean };

export function sendOutcome(r: TrialResult | null, now: number): SendOutcome {
  if (r?.ok) return { kind: "sent", masked: r.email_masked ?? "", deadline: now + (r.cooldown_s ?? 60) * 1000 };
  const err = asTrialError(r);
  if (err.code === "paused" || err.code === "network") return { kind: "closed" };
  const deadline = err.code === "cooldown" && err.retry != null && err.retry > 0 ? now + err.retry * 1000 : null;
  return { kind: "error", err, deadline, newCaptcha: isCaptchaKind(err.code) };
}

export type ClaimOutcome =
  | { kind: "done"; masked: string; sent: boolean }
  | { kind: "closed" }
  | { kind: "error"; err: TrialError };

export function claimOutcome(r: TrialResult | null, masked: string): ClaimOutcome {
  if (r?.ok) return { kind: "done", masked: r.email_masked ?? masked, sent: r.mail_sent !== false };
  const err = asTrialError(r);
  return err.code === "paused" ? { kind: "closed" } : { kind: "error", err };
}

export type TrialFace = "checking" | "closed" | "email" | "code";

export function trialFace(status: TrialResult | null, down: boolean, closed: boolean, step: "email" | "code"): TrialFace {
  if (!status) return "checking";
  if (!status.ok || status.open !== true || down || closed) return "closed";
  return step;
}

interface TrialProps {
  api: Api;
  close: () => void;
  done: (email: string, masked: string, sent: boolean) => void;
  openContacts: () => void;
}

export function TrialSheet({ api, close, done, openContacts }: TrialProps) {
  const [deep] = useState(hashWord);
  const codeDeep = deep.startsWith("trial-code") || deep.startsWith("trial-sms-code");
  const [status, setStatus] = useState<TrialResult | null>(null);
  const [step, setStep] = useState<"email" | "code">(codeDeep ? "code" : "email");
  const [email, setEmail] = useState(codeDeep ? DEMO_EMAIL : "");
  const [code, setCode] = useState("");
  const [masked, setMasked] = useState(codeDeep ? DEMO_MASKED : "");
  const [error, setError] = useState<TrialError | null>(() =>
    deep.startsWith("trial-used") ? { code: "already_used", retry: null } : null,
  );
  const [deadline, setDeadline] = useState(() => (codeDeep ? Date.now() + 42000 : 0));
  const [closed, setClosed] = useState(false);
  const alive = useRef(true);
  const captcha = useCaptcha(api);
  const left = useCountdown(deadline);

  useEffect(() => {
    answered(api.trialStatus()).then((r) => {
      if (alive.current) setStatus(r ?? NO_ANSWER);
    });
    return () => {
      alive.current = false;
    };
  }, []);

  const contact = () => {
    close();
    openContacts();
  };
  const { busy, begin: start, end } = useBusy();
  const begin = () => {
    if (!start()) return false;
    setError(null);
    return true;
  };

  const send = async (withCaptcha: boolean) => {
    if (!begin()) return;
    const r = await answered(
      api.trialSendCode(email, "", withCaptcha ? captcha.cap?.id ?? "" : "", withCaptcha ? captcha.answer : ""),
    );
    if (!alive.current) return;
    end();
    const out = sendOutcome(r, Date.now());
    if (out.kind === "sent") {
      setMasked(out.masked);
      setDeadline(out.deadline);
      setStep("code");
      setCode("");
    } else if (out.kind === "closed") setClosed(true);
    else {
      if (out.deadline !== null) setDeadline(out.deadline);
      if (out.newCaptcha) {
        captcha.load();
        setStep("email");
      }
      setError(out.err);
    }
  };

  const claim = async () => {
    if (!begin()) return;
    const r = await answered(api.trialVerify(email, "", code, null));
    const out = claimOutcome(r, masked);
    // A granted trial is reported even after the sheet was closed.
    if (out.kind === "done") {
      done(email.trim(), out.masked, out.sent);
      return;
    }
    if (!alive.current) return;
    end();
    if (out.kind === "closed") setClosed(true);
    else setError(out.err);
  };

  const face = trialFace(status, captcha.down, closed, step);
  if (face === "checking" || face === "closed")
    return (
      <Sheet label="免费试用" close={close}>
        <SheetHead title="免费试用" icon="sparkle" close={close} />
        <p class={face === "closed" ? "note beta" : "note"}>{face === "closed" ? PAUSED_TEXT : "正在查询…"}</p>
        <div class="btns">
          <button type="button" class="btn" onClick={close}>
            关闭
          </button>
          <button type="button" class="btn pri" onClick={contact}>
            {CONTACT_TEAM}
          </button>
        </div>
      </Sheet>
    );

  const days = status?.days ?? 7;
  const quota = status?.quota_gb ?? 1;
  const mark = errorMark(error);
  const submit = (e: Event) => {
    e.preventDefault();
    if (face === "email") {
      if (canAskCode(busy, email, captcha.answer, captcha.cap)) void send(true);
    } else if (!busy && code.trim().length === 6) void claim();
  };

  return (
    <Sheet label="免费试用" close={close} as="form" onSubmit={submit} enterSubmits>
      <SheetHead title={`免费试用 ${days} 天`} icon="sparkle" close={close} />
      {face === "email" ? (
        <>
          <p class="note lead">{`${days} 天内可以用 ${quota} GB。服务 ID 只发到你的邮箱，每个邮箱只能领一次。`}</p>
          <div class="tfields">
            <TextField
              key="email"
              name="email"
              label="邮箱（服务 ID 会发到这里）"
              type="email"
              placeholder="name@example.com"
              maxLength={254}
              value={email}
              set={setEmail}
              autoFocus
              bad={mark === "email"}
            />
            {captcha.view(mark === "captcha")}
          </div>
          <TrialErrorLine err={error} contact={contact} />
          <div class="btns one">
            <button
              type="submit"
              class="btn pri"
              disabled={!canAskCode(busy, email, captcha.answer, captcha.cap)}
            >
              {busy ? "正在发送" : "获取邮箱验证码"}
            </button>
          </div>
        </>
      ) : (
        <>
          <p class="note lead">
            验证码已发到 <b>{masked}</b>，10 分钟内有效。没收到请看看垃圾邮件。
          </p>
          <div class="tfields">
            <CodeField key="email_code" value={code} set={setCode} bad={mark === "code"} />
          </div>
          <div class="code-actions">
            <button type="button" class="text-btn" disabled={left > 0 || busy} onClick={() => void send(false)}>
              {left > 0 ? `重新获取（${left} 秒）` : "重新获取"}
            </button>
            <button
              type="button"
              class="text-btn"
              onClick={() => {
                setStep("email");
                setError(null);
                captcha.load();
              }}
            >
              修改邮箱
            </button>
          </div>
          <TrialErrorLine err={error} contact={contact} />
          <div class="btns one">
            <button type="submit" class="btn pri" disabled={busy || code.trim().length !== 6}>
              {busy ? "正在领取" : "领取试用"}
            </button>
          </div>
        </>
      )}
    </Sheet>
  );
}
