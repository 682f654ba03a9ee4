// Demonstration backend: the page's API served from a View kept in memory,
// so every screen runs in a plain browser. Words of the location fragment
// pick a prepared scenario (see scenarios.ts).
import type { Api } from "../api";
import { checkRule } from "../rules";
import type { RuleAction, TrialResult, View } from "../view";
import {
  CAPTCHA,
  clone,
  CONNECTED,
  DAY,
  DEFAULT_RULES,
  LINKED_OFFERS,
  NEW_VERSION,
  OFF_IDLE,
  OFF_TAP,
  START_ONBOARDING,
  applyScenario,
  defaultView,
  offLine,
  previewSample,
  qrLike,
  rulesPart,
  today0612,
  type Rule,
} from "./scenarios";

const STORE_KEY = "tovan-mock-view";
const EMAIL_CODE = "246810";
const SMS_CODE = "135790";
const DEMO_ID = "9c4e1b7d2a6f3f9a";

const wait = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));
// An answer that never comes, to hold a screen in its waiting state.
const never = () => new Promise<never>(() => {});

export interface MockEnv {
  hash: () => string;
  search: string;
  storage: Pick<Storage, "getItem" | "setItem"> | null;
  now: () => number;
  global: Record<string, unknown>;
}

function browserEnv(): MockEnv {
  let storage: MockEnv["storage"] = null;
  try {
    storage = sessionStorage;
  } catch {
    storage = null;
  }
  return {
    hash: () => location.hash.replace(/^#/, ""),
    search: location.search,
    storage,
    now: () => Date.now(),
    global: globalThis as unknown as Record<string, unknown>,
  };
}

const TRIAL_KEYS = [
  "ok",
  "error",
  "retry_after",
  "open",
  "sms_required",
  "days",
  "quota_gb",
  "captcha_id",
  "image",
  "email_masked",
  "cooldown_s",
  "ttl_s",
  "sms",
  "expires_at",
  "mail_sent",
] as const;

function trial(fields: Partial<TrialResult>): TrialResult {
  const r = {} as Record<string, unknown>;
  for (const k of TRIAL_KEYS) r[k] = fields[k] ?? null;
  return r as unknown as TrialResult;
}
const trialOk = (fields: Partial<TrialResult> = {}) => trial({ ...fields, ok: true });
const trialFail = (error: string, retry_after: number | null = null) => trial({ ok: false, error, retry_after });

export function maskEmail(email: string): string {
  const e = email.trim().toLowerCase();
  const at = e.indexOf("@");
  const local = e.slice(0, at);
  const keep = local.length <= 2 ? 1 : 2;
  return `${local.slice(0, keep)}***${e.slice(at)}`;
}

const validEmail = (e: string) => !/\s/.test(e) && /^[^@]+@[^@]+\.[A-Za-z]{2,}$/.test(e);

const GENERIC = "操作失败。稍后重试，或联系团队";
const NO_BROWSER = "无法打开浏览器。复制网址后在浏览器中打开";

export function mockApi(env: MockEnv = browserEnv()): Api {
  const query = new URLSearchParams(env.search);
  const slow = query.has("slow") ? 2000 : 0;
  const persist = query.has("persist") && env.storage !== null;
  const noemit = query.has("noemit");
  const load = Math.floor(env.now() / 1000);
  const listeners: ((v: View) => void)[] = [];

  let view: View;
  const stored = persist ? env.storage!.getItem(STORE_KEY) : null;
  if (stored) view = JSON.parse(stored) as View;
  else view = applyScenario(defaultView(load, env.now()), env.hash(), load, env.now());

  // A line test that runs at start ends a little later.
  if (view.update.busy)
    setTimeout(() => {
      view.update = { ...view.update, busy: false };
      push();
    }, 3000);

  let rules: Rule[] = view.rules.custom.map((r) => ({ value: r.value, action: r.action, enabled: r.enabled }));
  const trialState = { sentAt: 0, sent: false };

  const save = () => {
    if (persist) env.storage!.setItem(STORE_KEY, JSON.stringify(view));
  };
  const push = () => {
    save();
    for (const l of listeners) l(clone(view));
  };
  save();
  // With "rules-notice" the core refuses every live change: the change is
  // kept and the user told it takes effect after reconnecting.
  const pushRules = () => {
    if (env.hash().includes("rules-notice")) view.notice = "规则已保存，重新连接后生效";
    push();
  };
  const rebuildRules = () => {
    view.rules = rulesPart(rules, view.rules, today0612(env.now()));
  };
  const nowS = () => Math.floor(env.now() / 1000);
  const connected = () => {
    view.status = { ...CONNECTED };
    view.connected_since_ms = env.now();
  };

  let connectRun = 0;
  const connect = async () => {
    const run = ++connectRun;
    view.status = { kind: { kind: "connecting" }, color: "grey", title: "正在连接", line: "请稍候", on: true };
    view.connected_since_ms = null;
    push();
    await wait(700);
    if (run !== connectRun) return;
    view.status = { ...CONNECTED, color: "yellow", line: "正在检测线路" };
    view.connected_since_ms = env.now();
    view.link = {
      delay: 612,
      grade: "slow",
      grade_label: "一般",
      tested_at: null,
      probing: { percent: 0, initial: true, manual: false },
      outcome: null,
    };
    push();
    for (const percent of [18, 36, 54, 72, 90]) {
      await wait(450);
      if (run !== connectRun) return;
      view.link = { ...view.link!, probing: { percent, initial: true, manual: false } };
      push();
    }
    view.status = { ...CONNECTED };
    view.link = { delay: 86, grade: "good", grade_label: "良好", tested_at: nowS(), probing: null, outcome: null };
    push();
  };

  const api: Api = {
    getView: async () => {
      if (env.hash().includes("boot-failed")) throw "boot";
      return clone(view);
    },
    onView: (l) => {
      listeners.push(l);
    },
    previewSub: async (input) => {
      await wait(400);
      const text = input.trim();
      if (text.startsWith("mock-")) return previewSample(text.slice(5), load);
      if (text.includes("/") && !text.startsWith("https://")) throw "只能导入澜栈的服务 ID";
      const id = text.slice(text.lastIndexOf("/") + 1);
      if (!/^[0-9a-fA-F]{16}$/.test(id)) throw "服务 ID 格式不正确";
      const masked = `••••${id.slice(-4).toUpperCase()}`;
      const row = view.saved.find((r) => r.masked === masked);
      // A saved ID previews with its own status, so every card can be reached.
      const expired = id.endsWith("0") || row?.status === "expired";
      const sample = previewSample(expired ? "expired" : "ok", load);
      return { ...sample, masked, saved: !!row, active: !!row?.active };
    },
    importSub: async (input, activate) => {
      await wait(400);
      const text = input.trim();
      const record = text.startsWith("mock-")
        ? previewSample(text.slice(5), load)
        : { ...previewSample("ok", load), masked: `••••${text.slice(-4).toUpperCase()}` };
      const firstImport = view.saved.length === 0;
      if (firstImport) {
        const keep = { onboarding: view.onboarding, helper: view.helper, needs_setup: view.needs_setup };
        view = { ...defaultView(load, env.now()), ...keep };
        rules = DEFAULT_RULES.map((r) => ({ ...r }));
        if (keep.helper === "not_installed") {
          view.status = { ...OFF_IDLE, on: true };
          offLine(view);
        }
      }
      let row = view.saved.find((r) => r.masked === record.masked);
      if (!row && view.saved.length >= 10) throw "最多保存 10 个服务 ID";
      if (!row) {
        if (firstImport) view.saved = [];
        row = {
          index: view.saved.length,
          masked: record.masked,
          active: false,
          status: record.status,
          remaining: record.remaining,
          expire: record.expire,
          quota_unknown: record.quota_unknown,
          expire_unknown: record.expire_unknown,
        };
        view.saved.push(row);
      }
      if (activate || firstImport) {
        for (const r of view.saved) r.active = r === row;
        if (view.sub) view.sub.masked = row.masked;
      }
      if (noemit) save();
      else push();
      return null;
    },
    switchSub: async (index) => {
      const row = view.saved.find((r) => r.index === index);
      if (row) {
        for (const r of view.saved) r.active = r === row;
        if (view.sub) view.sub.masked = row.masked;
      }
      push();
      return null;
    },
    removeSub: async (index) => {
      view.saved = view.saved.filter((r) => r.index !== index).map((r, i) => ({ ...r, index: i }));
      push();
      return null;
    },
    setOn: async (on) => {
      if (on) {
        void connect();
      } else {
        connectRun++;
        view.status = { ...OFF_TAP };
        offLine(view);
        push();
      }
      return null;
    },
    setupHelper: async () => {
      await wait(300);
      view.needs_setup = false;
      view.helper = "ready";
      connected();
      view.link = { delay: 68, grade: "good", grade_label: "良好", tested_at: nowS(), probing: null, outcome: null };
      push();
      return null;
    },
    share: async () => ({ tail: "3F9A", svg: qrLike("#14161B", "#FFFFFF") }),
    clearNotice: async () => {
      view.notice = null;
      save();
      return null;
    },
    openContact: async (kind, purpose, showcase) => {
      env.global.__contact = [kind, purpose, showcase ?? null];
      return null;
    },
    contactQr: async () => {
      const frag = env.hash();
      if (frag.includes("qr-wait")) return never();
      if (frag.includes("no-qr")) return null;
      return view.contacts.whatsapp ? qrLike("#22703c", "#f6f8f1") : null;
    },
    retryCore: async () => {
      await wait(600);
      view.core_failed = false;
      push();
      return null;
    },
    restoreProxy: async () => {
      view.proxy_taken = false;
      push();
      return null;
    },
    setAutostart: async (on) => {
      if (env.hash().includes("autostart-fail")) throw "开机启动设置失败。稍后在设置中重试";
      view.autostart = on;
      push();
      return null;
    },
    // Words of the fragment, read at call time, pick how a check ends
    // (check-latest, check-manual, check-failed, check-disk,
    // check-interrupted; else a download that becomes ready) and how an
    // install fails (install-verify, install-fail; else the user declines).
    checkUpdate: async () => {
      const frag = env.hash();
      const end = (["latest", "manual", "failed", "disk", "interrupted"] as const).find((w) =>
        frag.includes(`check-${w}`),
      );
      const set = (u: Partial<View["update"]>) => {
        view.update = { ...view.update, ...u };
        push();
      };
      set({ phase: "checking", error: null });
      void (async () => {
        await wait(700);
        if (end === "latest" || end === "manual" || end === "failed") {
          set({ phase: end, error: end === "failed" ? "network" : null });
          return;
        }
        set({ phase: "downloading", version: NEW_VERSION, percent: 0 });
        for (const percent of [10, 25, 40, 55, 70, 85, 100]) {
          await wait(200);
          if (end && percent > 40) {
            set(end === "disk" ? { phase: "failed", error: "disk" } : { phase: "interrupted", error: "network" });
            return;
          }
          set({ percent });
        }
        set({ phase: "ready", percent: 100 });
      })();
      return null;
    },
    installUpdate: async () => {
      await wait(400);
      const frag = env.hash();
      if (view.update.phase !== "ready") throw "暂无可安装的更新，先检查更新";
      if (view.update.busy) throw "线路检测完成后可安装";
      if (frag.includes("install-verify")) {
        view.update = { ...view.update, phase: "idle", version: null, percent: 0 };
        push();
        throw "安装包校验失败，已删除。重新检查更新";
      }
      if (frag.includes("install-fail")) throw "安装失败：安装程序未能启动。重新下载后再试";
      throw "已取消安装";
    },
    // The same checks as the application's rule commands. With noemit an
    // added rule is not pushed, so the page's list falls behind.
    addRule: async (input, action) => {
      const checked = checkRule(input, view.rules.custom, null);
      if (!checked.ok) throw checked.error;
      rules.unshift({ value: checked.matcher.value, action: action as RuleAction, enabled: true });
      rebuildRules();
      if (noemit) save();
      else pushRules();
      return null;
    },
    updateRule: async (index, input, action) => {
      const checked = checkRule(input, view.rules.custom, index);
      if (!checked.ok) throw checked.error;
      rules[index] = { ...rules[index], value: checked.matcher.value, action: action as RuleAction };
      rebuildRules();
      pushRules();
      return null;
    },
    moveRule: async (from, to) => {
      const [rule] = rules.splice(from, 1);
      if (rule) rules.splice(to, 0, rule);
      rebuildRules();
      pushRules();
      return null;
    },
    toggleRule: async (index, on) => {
      if (rules[index]) rules[index].enabled = on;
      rebuildRules();
      pushRules();
      return null;
    },
    removeRule: async (index) => {
      rules.splice(index, 1);
      rebuildRules();
      pushRules();
      return null;
    },
    setSmart: async (on) => {
      view.rules.smart = on;
      pushRules();
      return null;
    },
    setBlockAds: async (on) => {
      view.rules.block_ads = on;
      pushRules();
      return null;
    },
    openAnnounceUrl: async () => null,
    openShowcase: async (id) => {
      const offer = LINKED_OFFERS.find((o) => o.id === id && view.showcase.some((c) => c.id === id));
      if (!offer || offer.action !== "url" || !offer.url.startsWith("https://")) throw GENERIC;
      if (env.hash().includes("site-fail")) throw NO_BROWSER;
      env.global.__opened = offer.url;
      return null;
    },
    copySubId: async () => DEMO_ID,
    readAnnounce: async () => {
      view.announcements = view.announcements.map((a) => ({ ...a, unread: false }));
      push();
      return null;
    },
    openSite: async (page) => {
      if (env.hash().includes("site-fail")) throw NO_BROWSER;
      env.global.__opened = page ?? "home";
      return null;
    },
    acceptRules: async () => {
      await wait(150);
      view.consent_needed = false;
      if (view.saved.length > 0) connected();
      push();
      return null;
    },
    quitApp: async () => {
      env.global.__quit = true;
      return null;
    },
    onOpenAnnounce: () => {},
    onOpenShare: () => {},
    minimize: () => {},
    hide: () => {},
    welcomeDone: async () => {
      view.onboarding.welcome_done = true;
      push();
      return null;
    },
    coachDone: async () => {
      await wait(slow);
      view.onboarding.show_coach = false;
      for (const t of ["qr", "smart"]) if (!view.onboarding.tips_seen.includes(t)) view.onboarding.tips_seen.push(t);
      push();
      return null;
    },
    guideDone: async () => {
      await wait(slow);
      view.onboarding.welcome_done = true;
      view.onboarding.show_guide = false;
      push();
      return null;
    },
    tipSeen: async (id) => {
      await wait(slow);
      view.onboarding.tips_seen.push(id);
      push();
      return null;
    },
    resetOnboarding: async () => {
      view.onboarding = clone(START_ONBOARDING);
      push();
      return null;
    },
    trialStatus: async () => {
      await wait(150);
      const frag = env.hash();
      if (frag.includes("trial-checking")) return never();
      if (frag.includes("trial-offline")) return trialFail("network");
      return trialOk({
        open: frag.startsWith("trial") && !frag.includes("trial-paused"),
        sms_required: frag.includes("trial-sms"),
        days: 7,
        quota_gb: 1,
      });
    },
    trialCaptcha: async () => {
      await wait(150);
      if (env.hash().includes("trial-nocaptcha")) return trialFail("network");
      return trialOk({
        captcha_id: `mock-${env.now()}`,
        image: `data:image/svg+xml;base64,${btoa(CAPTCHA)}`,
      });
    },
    trialSendCode: async (email, phone, captchaId, captchaAnswer) => {
      await wait(500);
      const frag = env.hash();
      if (frag.includes("trial-closes")) return trialFail("paused");
      if (!validEmail(email)) return trialFail("email_invalid");
      if (phone && phone.replace(/\D/g, "").length < 8) return trialFail("phone_invalid");
      const since = env.now() - trialState.sentAt;
      if (trialState.sentAt && since < 60000) return trialFail("cooldown", Math.ceil((60000 - since) / 1000));
      if (!trialState.sent || captchaId) {
        if (!captchaId || !captchaAnswer.trim()) return trialFail("captcha_required");
        if (captchaAnswer.trim().length !== 5) return trialFail("captcha_invalid");
      }
      if (email.includes("used")) return trialFail("already_used");
      if (email.includes("full")) return trialFail("daily_full", 10800);
      if (email.includes("busy")) return trialFail("busy", 600);
      trialState.sentAt = env.now();
      trialState.sent = true;
      return trialOk({ email_masked: maskEmail(email), cooldown_s: 60, ttl_s: 600, sms: frag.includes("trial-sms") });
    },
    trialVerify: async (email, _phone, emailCode, smsCode) => {
      await wait(1200);
      const frag = env.hash();
      if (frag.includes("trial-code-closes")) return trialFail("paused");
      if (!trialState.sent && !frag.startsWith("trial-code") && !frag.startsWith("trial-sms-code"))
        return trialFail("code_missing");
      if (emailCode !== EMAIL_CODE) return trialFail("code_invalid");
      if (frag.includes("trial-sms") && smsCode !== SMS_CODE)
        return trialFail(smsCode ? "sms_code_invalid" : "sms_code_missing");
      return trialOk({
        email_masked: maskEmail(email),
        expires_at: nowS() + 7 * DAY,
        quota_gb: 1,
        days: 7,
        mail_sent: true,
      });
    },
    trialResendCode: async (email, captchaId, captchaAnswer) => {
      await wait(500);
      if (!validEmail(email)) return trialFail("email_invalid");
      if (!captchaId || captchaAnswer.trim().length !== 5)
        return trialFail(captchaAnswer ? "captcha_invalid" : "captcha_required");
      return trialOk({ email_masked: maskEmail(email), cooldown_s: 60, ttl_s: 600 });
    },
    trialResendVerify: async (email, emailCode) => {
      await wait(800);
      if (emailCode !== EMAIL_CODE) return trialFail("code_invalid");
      return trialOk({ email_masked: maskEmail(email) });
    },
  };
  return api;
}
