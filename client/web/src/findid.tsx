import { useEffect, useRef, useState } from "preact/hooks";
import type { Api } from "./api";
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
import type { TrialResult } from "./view";
import { Sheet, SheetHead, useBusy } from "./widgets";

export type FindCodeOutcome = { kind: "sent"; masked: string } | { kind: "error"; err: TrialError; newCaptcha: boolean };

// A network failure is an error like the others here; the face turns on it.
export function findCodeOutcome(r: TrialResult | null): FindCodeOutcome {
  if (r?.ok) return { kind: "sent", masked: r.email_masked ?? "" };
  const err = asTrialError(r);
  const newCaptcha = isCaptchaKind(err.code) || err.code === "cooldown";
  return { kind: "error", err, newCaptcha };
}

export type FindFace = "closed" | "email" | "code";

export function findFace(closed: boolean, down: boolean, err: TrialError | null, step: "email" | "code"): FindFace {
  return closed || down || err?.code === "network" ? "closed" : step;
}

interface FindProps {
  api: Api;
  email: string;
  close: () => void;
  done: (email: string, masked: string, sent: boolean) => void;
  say: (text: string) => void;
}

export function FindIdSheet({ api, email: initial, close, done }: FindProps) {
  const [step, setStep] = useState<"email" | "code">("email");
  const [email, setEmail] = useState(initial);
  const [code, setCode] = useState("");
  const [masked, setMasked] = useState("");
  const [error, setError] = useState<TrialError | null>(null);
  const [closed, setClosed] = useState(false);
  const alive = useRef(true);
  const captcha = useCaptcha(api);

  useEffect(() => {
    answered(api.trialStatus()).then((r) => {
      if (alive.current) setClosed(!r?.ok);
    });
    return () => {
      alive.current = false;
    };
  }, []);

  const { busy, begin: start, end } = useBusy();
  const begin = () => {
    if (!start()) return false;
    setError(null);
    return true;
  };

  const askCode = async () => {
    if (!begin()) return;
    const r = await answered(api.trialResendCode(email, captcha.cap?.id ?? "", captcha.answer));
    if (!alive.current) return;
    end();
    const out = findCodeOutcome(r);
    if (out.kind === "sent") {
      setMasked(out.masked);
      setStep("code");
      return;
    }
    if (out.newCaptcha) captcha.load();
    setError(out.err);
  };

  const askId = async () => {
    if (!begin()) return;
    const r = await answered(api.trialResendVerify(email, code));
    // A sent service ID is reported even after the sheet was closed.
    if (r?.ok) {
      done(email.trim(), r.email_masked ?? masked, true);
      return;
    }
    if (!alive.current) return;
    end();
    setError(asTrialError(r));
  };

  const face = findFace(closed, captcha.down, error, step);
  if (face === "closed")
    return (
      <Sheet label="找回服务 ID" close={close}>
        <SheetHead title="找回服务 ID" icon="mail" close={close} />
        <p class="note beta">{PAUSED_TEXT}</p>
        <div class="btns one">
          <button type="button" class="btn" onClick={close}>
            关闭
          </button>
        </div>
      </Sheet>
    );

  const mark = errorMark(error);
  const canAsk = canAskCode(busy, email, captcha.answer, captcha.cap);
  const canSend = !busy && code.length === 6;
  const submit = (e: Event) => {
    e.preventDefault();
    if (face === "email" && canAsk) void askCode();
    if (face === "code" && canSend) void askId();
  };

  return (
    <Sheet label="找回服务 ID" close={close} as="form" onSubmit={submit}>
      <SheetHead title="找回服务 ID" icon="mail" close={close} />
      {face === "email" ? (
        <>
          <p class="note lead">填写领取试用时的邮箱，服务 ID 会重新发到这个邮箱。</p>
          <div class="tfields">
            <TextField
              key="email"
              name="email"
              label="邮箱"
              type="email"
              placeholder="领取试用时的邮箱"
              maxLength={254}
              value={email}
              set={setEmail}
              autoFocus={!initial}
              bad={mark === "email"}
            />
            {captcha.view(mark === "captcha")}
          </div>
          <TrialErrorLine err={error} />
          <div class="btns one">
            <button type="submit" class="btn pri" disabled={!canAsk}>
              {busy ? "正在发送" : "获取验证码"}
            </button>
          </div>
        </>
      ) : (
        <>
          <p class="note lead">
            如果这个邮箱领过试用，验证码已发到 <b>{masked}</b>，10 分钟内有效。
          </p>
          <div class="tfields">
            <CodeField key="email_code" value={code} set={setCode} bad={mark === "code"} />
          </div>
          <TrialErrorLine err={error} />
          <div class="btns one">
            <button type="submit" class="btn pri" disabled={!canSend}>
              {busy ? "正在发送" : "发送服务 ID"}
            </button>
          </div>
        </>
      )}
    </Sheet>
  );
}

interface NoMailProps {
  masked: string;
  since: number;
  close: () => void;
  resend: () => void;
}

export function NoMailSheet({ masked, since, close, resend }: NoMailProps) {
  const left = useCountdown(since + 60000);
  return (
    <Sheet label="没收到邮件" close={close}>
      <SheetHead title="没收到邮件？" icon="mail" close={close} />
      <ol class="tips">
        <li>看看垃圾邮件或广告邮件文件夹</li>
        <li>邮件可能要 1–2 分钟才到</li>
        <li>
          确认邮箱 <b>{masked}</b> 没有填错
        </li>
      </ol>
      <div class="btns">
        <button type="button" class="btn" onClick={close}>
          关闭
        </button>
        <button type="button" class="btn pri" disabled={left > 0} onClick={resend}>
          {left > 0 ? `重新发送（${left} 秒）` : "重新发送"}
        </button>
      </div>
    </Sheet>
  );
}
