// The one API object every screen calls: the application's commands through
// the window's bridge, or the demonstration backend in a plain browser.
import type { ShareRecord, SubPreview, TrialResult, View } from "./view";

type Call<A extends unknown[], R> = (...args: A) => Promise<R>;

export interface Api {
  getView: Call<[], View>;
  onView(listener: (v: View) => void): void;
  previewSub: Call<[input: string], SubPreview>;
  importSub: Call<[input: string, activate: boolean], null>;
  switchSub: Call<[index: number], null>;
  removeSub: Call<[index: number], null>;
  setOn: Call<[on: boolean], null>;
  setupHelper: Call<[], null>;
  share: Call<[], ShareRecord>;
  clearNotice: Call<[], null>;
  setAutostart: Call<[on: boolean], null>;
  checkUpdate: Call<[], null>;
  installUpdate: Call<[], null>;
  addRule: Call<[input: string, action: string], null>;
  updateRule: Call<[index: number, input: string, action: string], null>;
  moveRule: Call<[from: number, to: number], null>;
  toggleRule: Call<[index: number, on: boolean], null>;
  removeRule: Call<[index: number], null>;
  setSmart: Call<[on: boolean], null>;
  setBlockAds: Call<[on: boolean], null>;
  readAnnounce: Call<[ids: string[]], null>;
  openAnnounceUrl: Call<[id: string], null>;
  copySubId: Call<[index?: number | null], string>;
  openSite: Call<[page?: string | null], null>;
  acceptRules: Call<[], null>;
  quitApp: Call<[], null>;
  onOpenAnnounce(listener: () => void): void;
  onOpenShare(listener: () => void): void;
  minimize(): void;
  hide(): void;
  openContact: Call<[kind: string, purpose: string | null, showcase?: string | null], null>;
  contactQr: Call<[showcase?: string | null], string | null>;
  openShowcase: Call<[id: string], null>;
  welcomeDone: Call<[], null>;
  tipSeen: Call<[id: string], null>;
  guideDone: Call<[], null>;
  coachDone: Call<[], null>;
  resetOnboarding: Call<[], null>;
  retryCore: Call<[], null>;
  restoreProxy: Call<[], null>;
  trialStatus: Call<[], TrialResult>;
  trialCaptcha: Call<[], TrialResult>;
  trialSendCode: Call<[email: string, phone: string, captchaId: string, captchaAnswer: string], TrialResult>;
  trialVerify: Call<[email: string, phone: string, emailCode: string, smsCode?: string | null], TrialResult>;
  trialResendCode: Call<[email: string, captchaId: string, captchaAnswer: string], TrialResult>;
  trialResendVerify: Call<[email: string, emailCode: string], TrialResult>;
}

// Calls after which the page asks for the view itself, because the
// application may push none of its own.
export const refetchMethods = [
  "importSub",
  "switchSub",
  "removeSub",
  "acceptRules",
  "welcomeDone",
  "guideDone",
  "coachDone",
  "tipSeen",
  "resetOnboarding",
  "readAnnounce",
] as const satisfies readonly (keyof Api)[];

export type Invoke = (command: string, args: Record<string, unknown>) => Promise<unknown>;
export type Listen = (event: string, handler: (e: { payload: unknown }) => void) => void;
export interface WindowOps {
  minimize(): Promise<void>;
  hide(): Promise<void>;
}

const opt = <T>(v: T | undefined | null): T | null => (v === undefined ? null : v);

// Builds the API object over a command call, an event subscription and a
// lazily loaded window.
export function makeBindings(invoke: Invoke, listen: Listen, win: () => Promise<WindowOps>): Api {
  const call =
    <R>(command: string, args: Record<string, unknown> = {}) =>
    () =>
      invoke(command, args) as Promise<R>;
  const c = <R>(command: string, args: Record<string, unknown> = {}) => invoke(command, args) as Promise<R>;
  const winOp = (op: "minimize" | "hide") => {
    win().then((w) => w[op]()).catch(() => {});
  };
  return {
    getView: call<View>("get_view"),
    onView: (l) => listen("view", (e) => l(e.payload as View)),
    previewSub: (input) => c("preview_sub", { input }),
    importSub: (input, activate) => c("import_sub", { input, activate }),
    switchSub: (index) => c("switch_sub", { index }),
    removeSub: (index) => c("remove_sub", { index }),
    setOn: (on) => c("set_on", { on }),
    setupHelper: call("setup_helper"),
    share: call("share"),
    clearNotice: call("clear_notice"),
    setAutostart: (on) => c("set_autostart", { on }),
    checkUpdate: call("check_update"),
    installUpdate: call("install_update"),
    addRule: (input, action) => c("add_rule", { input, action }),
    updateRule: (index, input, action) => c("update_rule", { index, input, action }),
    moveRule: (from, to) => c("move_rule", { from, to }),
    toggleRule: (index, on) => c("toggle_rule", { index, on }),
    removeRule: (index) => c("remove_rule", { index }),
    setSmart: (on) => c("set_smart", { on }),
    setBlockAds: (on) => c("set_block_ads", { on }),
    readAnnounce: (ids) => c("read_announce", { ids }),
    openAnnounceUrl: (id) => c("open_announce_url", { id }),
    copySubId: (index) => c("copy_sub_id", { index: opt(index) }),
    openSite: (page) => c("open_site", { page: opt(page) }),
    acceptRules: call("accept_rules"),
    quitApp: call("quit_app"),
    onOpenAnnounce: (l) => listen("open-announce", () => l()),
    onOpenShare: (l) => listen("open-share", () => l()),
    minimize: () => winOp("minimize"),
    hide: () => winOp("hide"),
    openContact: (kind, purpose, showcase) => c("open_contact", { kind, purpose, showcase: opt(showcase) }),
    contactQr: (showcase) => c("contact_qr", { showcase: opt(showcase) }),
    openShowcase: (id) => c("open_showcase", { id }),
    welcomeDone: call("welcome_done"),
    tipSeen: (id) => c("tip_seen", { id }),
    guideDone: call("guide_done"),
    coachDone: call("coach_done"),
    resetOnboarding: call("reset_onboarding"),
    retryCore: call("retry_core"),
    restoreProxy: call("restore_proxy"),
    trialStatus: call("trial_status"),
    trialCaptcha: call("trial_captcha"),
    trialSendCode: (email, phone, captchaId, captchaAnswer) =>
      c("trial_send_code", { email, phone, captchaId, captchaAnswer }),
    trialVerify: (email, phone, emailCode, smsCode) =>
      c("trial_verify", { email, phone, emailCode, smsCode: opt(smsCode) }),
    trialResendCode: (email, captchaId, captchaAnswer) => c("trial_resend_code", { email, captchaId, captchaAnswer }),
    trialResendVerify: (email, emailCode) => c("trial_resend_verify", { email, emailCode }),
  };
}

export async function bindBackend(): Promise<Api> {
  // Asked for together: one after the other, each cost the first paint a
  // round trip to the window.
  const [core, event] = await Promise.all([import("./bridge/core"), import("./bridge/event")]);
  let win: Promise<WindowOps> | undefined;
  const loadWindow = () => (win ??= import("./bridge/window").then((m) => m.getCurrentWindow()));
  return makeBindings(core.invoke, event.listen, loadWindow);
}

// Wraps an API object so that the calls of refetchMethods fetch the view
// again when they settle, and every view listener hears those snapshots too.
export function withRefetch(inner: Api): Api {
  const outer: Api = { ...inner };
  const listeners: ((v: View) => void)[] = [];
  outer.onView = (listener) => {
    listeners.push(listener);
    inner.onView(listener);
  };
  const refetch = () => {
    inner.getView().then(
      (v) => listeners.forEach((l) => l(v)),
      () => {},
    );
  };
  for (const name of refetchMethods) {
    const method = inner[name] as (...a: unknown[]) => Promise<unknown>;
    (outer as unknown as Record<string, unknown>)[name] = (...args: unknown[]) =>
      method.apply(inner, args).then(
        (r) => {
          refetch();
          return r;
        },
        (e) => {
          refetch();
          throw e;
        },
      );
  }
  return outer;
}

// The scheme the application serves the page on. There a missing bridge is
// a fault of the window, never a reason to show demonstration data.
export const APP_PROTOCOL = "tovan:";

// Every command fails and nothing is ever pushed: the root view then shows
// its start-failure screen.
export function unboundApi(): Api {
  const missing = () => Promise.reject(new Error("bridge missing"));
  return makeBindings(missing, () => {}, missing);
}

export async function loadApi(
  env: { bridge: boolean; protocol: string } = {
    bridge: "__TOVAN__" in globalThis,
    protocol: __DEMO__ ? location.protocol : APP_PROTOCOL,
  },
): Promise<Api> {
  if (env.bridge) return withRefetch(await bindBackend());
  if (!__DEMO__ || env.protocol === APP_PROTOCOL) return unboundApi();
  const { mockApi } = await import("./mock");
  return withRefetch(mockApi());
}
