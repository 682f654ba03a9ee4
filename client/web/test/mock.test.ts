import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { applyScenario, defaultView, maskEmail, mockApi, type MockEnv } from "../src/mock";
import type { View } from "../src/view";

const NOW = Date.UTC(2026, 10, 18, 8, 0, 0);
const LOAD = Math.floor(NOW / 1000);
const DAY = 86400;
const GIB = 1024 ** 3;

const scenario = (frag: string) => applyScenario(defaultView(LOAD, NOW), frag, LOAD, NOW);

function env(frag: string, extra: Partial<MockEnv> = {}): MockEnv {
  return { hash: () => frag, search: "", storage: null, now: () => Date.now(), global: {}, ...extra };
}

describe("scenario words", () => {
  it.each<[string, (v: View) => unknown, unknown]>([
    ["", (v) => [v.status.kind.kind, v.status.color, v.status.on, v.saved.length], ["connected", "green", true, 2]],
    ["", (v) => [v.link?.delay, v.announce_top, v.rules.custom.map((r) => r.kind)], [68, "2026-11-20-maint", ["domain", "ip", "domain"]]],
    ["", (v) => NOW - v.connected_since_ms!, ((60 + 23) * 60 + 45) * 1000],
    ["off", (v) => [v.status.kind.kind, v.status.line, v.status.on, v.link, v.connected_since_ms], ["off", "点击按钮开始连接", false, null, null]],
    ["connecting", (v) => [v.status.kind.kind, v.status.line, v.link], ["connecting", "请稍候", null]],
    ["retrying", (v) => [v.status.kind.kind, v.status.color, v.status.title], ["retrying", "yellow", "正在优化线路"]],
    ["probing", (v) => [v.status.color, v.link?.probing?.percent, NOW - v.connected_since_ms!], ["yellow", 46, 4000]],
    ["slow", (v) => [v.status.line, v.link?.delay, v.link?.grade], ["线路较慢，正在优化", 1180, "very_slow"]],
    [
      "locked-expired",
      (v) => [v.status.kind, v.sub?.expire, v.saved.map((r) => r.status), v.saved[1].expire],
      [{ kind: "locked", reason: "expired" }, LOAD - DAY, ["expired", "ok"], LOAD + 60 * DAY],
    ],
    [
      "locked-traffic",
      (v) => [v.status.title, v.sub?.used, v.sub?.remaining, v.saved[0].status, v.saved[0].remaining],
      ["用量已用完", 200 * GIB, 0, "traffic_used_up", 0],
    ],
    ["core-failed", (v) => [v.core_failed, v.status.kind.kind, v.status.on], [true, "off", true]],
    ["proxy", (v) => v.proxy_taken, true],
    ["offline", (v) => [v.offline, v.status.kind.kind], [true, "retrying"]],
    ["last-error", (v) => v.last_error?.text, "无法连接服务，正在重试"],
    ["sub-stale", (v) => v.sub_stale, true],
    ["consent", (v) => [v.helper, v.needs_setup, v.status.on, v.consent_needed], ["not_installed", true, false, false]],
    ["starting", (v) => [v.helper, v.status.line], ["starting", "正在启动后台服务"]],
    ["stopped", (v) => [v.helper, v.status.kind.kind], ["stopped", "off"]],
    ["broken", (v) => v.helper, "broken"],
    [
      "fresh",
      (v) => [v.sub, v.saved, v.consent_needed, v.helper, v.onboarding.show_guide],
      [null, [], true, "not_installed", true],
    ],
    ["terms-consent", (v) => [v.consent_needed, v.saved.length, v.status.on], [true, 2, false]],
    ["terms-consent-fresh", (v) => [v.consent_needed, v.saved.length, v.link], [true, 0, null]],
    ["first", (v) => [v.sub, v.saved.length, v.status.kind.kind], [null, 0, "off"]],
    ["ann-warn", (v) => [v.announcements.map((a) => [a.id, a.level]), v.announce_top], [[["w", "warn"]], "w"]],
    ["ann-important", (v) => [v.announcements[0].text, v.announce_top], ["旧版本将于 12 月 1 日停止服务，请及时更新", "i"]],
    ["ann-url", (v) => [v.announcements[0].has_url, v.announce_top], [true, "u"]],
    [
      "ann-list",
      (v) => [v.announcements.map((a) => `${a.id}:${a.level}:${a.unread}`), v.announce_top],
      [["u:info:true", "i:important:true", "w:warn:false"], "i"],
    ],
    ["ann-empty", (v) => [v.announcements, v.announce_top], [[], null]],
    ["off-noannounce", (v) => [v.status.kind.kind, v.announcements, v.announce_top], ["off", [], null]],
    ["announce", (v) => v.announcements.map((a) => a.unread), [false]],
    ["update-downloading", (v) => [v.update.phase, v.update.version, v.update.percent], ["downloading", "1.2.0", 62]],
    ["update-ready-busy", (v) => [v.update.phase, v.update.percent, v.update.busy], ["ready", 100, true]],
    ["update-failed", (v) => [v.update.phase, v.update.error], ["failed", "network"]],
    ["update-verify", (v) => [v.update.phase, v.update.error], ["failed", "verify"]],
    [
      "rules-long",
      (v) => [v.rules.custom.length, v.rules.custom.map((r) => r.action).slice(0, 4), v.rules.custom[3].value, v.rules.custom[11].kind],
      [12, ["proxy", "direct", "reject", "proxy"], "10.8.0.0/16", "ip"],
    ],
    ["rules-empty", (v) => v.rules.custom, []],
    ["quota-unknown", (v) => [v.sub?.total, v.sub?.quota_unknown, v.saved[0].remaining], [null, true, null]],
    ["more", (v) => v.showcase.length, 2],
    ["more-empty", (v) => v.showcase.length, 0],
    ["contacts-empty", (v) => v.contacts, { email: "", whatsapp: "", whatsapp_text: "" }],
    ["account-full", (v) => [v.saved.length, v.saved[9].masked, v.saved.filter((r) => r.active).length], [10, "••••A0B9", 1]],
    ["coach-2", (v) => v.onboarding, { welcome_done: true, tips_seen: [], show_guide: false, show_coach: true }],
    ["setup", (v) => [v.needs_setup, v.status.on, v.status.kind.kind], [true, true, "off"]],
  ])("#%s", (frag, pick, want) => {
    expect(pick(scenario(frag))).toEqual(want);
  });
});

describe("demonstration backend", () => {
  beforeEach(() => vi.useFakeTimers({ now: NOW }));
  afterEach(() => vi.useRealTimers());

  it("switching on walks connecting, measuring and connected in about three seconds", async () => {
    const api = mockApi(env("off"));
    const seen: string[] = [];
    api.onView((v) => seen.push(`${v.status.kind.kind}:${v.status.color}:${v.link?.probing?.percent ?? "-"}`));
    await api.setOn(true);
    await vi.advanceTimersByTimeAsync(2900);
    expect(seen.at(-1)).not.toBe("connected:green:-");
    await vi.advanceTimersByTimeAsync(100);
    expect(seen).toEqual([
      "connecting:grey:-",
      "connected:yellow:0",
      "connected:yellow:18",
      "connected:yellow:36",
      "connected:yellow:54",
      "connected:yellow:72",
      "connected:yellow:90",
      "connected:green:-",
    ]);
  });

  it("switching off during a run stops the run", async () => {
    const api = mockApi(env("off"));
    const seen: string[] = [];
    api.onView((v) => seen.push(v.status.kind.kind));
    await api.setOn(true);
    await vi.advanceTimersByTimeAsync(800);
    await api.setOn(false);
    await vi.advanceTimersByTimeAsync(5000);
    expect(seen).toEqual(["connecting", "connected", "off"]);
  });

  it("boot-failed rejects getView with a plain text", async () => {
    await expect(mockApi(env("boot-failed")).getView()).rejects.toBe("boot");
  });

  it("persist keeps the view across a rebuild and ignores a new fragment", async () => {
    const store = new Map<string, string>();
    const storage = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v) };
    const first = mockApi(env("off", { search: "?persist", storage }));
    await first.setAutostart(false);
    const again = mockApi(env("locked-expired", { search: "?persist", storage }));
    const v = await again.getView();
    expect([v.autostart, v.status.kind.kind]).toEqual([false, "off"]);
    expect(JSON.parse(store.get("tovan-mock-view")!).autostart).toBe(false);
  });

  it("persist stores the cleared notice too, without a push", async () => {
    const store = new Map<string, string>();
    const storage = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v) };
    store.set("tovan-mock-view", JSON.stringify({ ...scenario(""), notice: "澜栈上次意外退出，已自动恢复" }));
    const api = mockApi(env("", { search: "?persist", storage }));
    const seen: View[] = [];
    api.onView((v) => seen.push(v));
    await api.clearNotice();
    expect(seen).toEqual([]);
    expect(JSON.parse(store.get("tovan-mock-view")!).notice).toBeNull();
    expect((await mockApi(env("", { search: "?persist", storage })).getView()).notice).toBeNull();
  });

  it("noemit imports without pushing", async () => {
    const api = mockApi(env("first", { search: "?noemit" }));
    const seen: View[] = [];
    api.onView((v) => seen.push(v));
    const done = api.importSub("mock-ok", true);
    await vi.advanceTimersByTimeAsync(400);
    await done;
    expect(seen).toEqual([]);
    expect((await api.getView()).saved.map((r) => [r.masked, r.active])).toEqual([["••••7D21", true]]);
  });

  it.each([
    ["fresh", "off", "未连接"],
    ["first", "connected", "已连接"],
  ])("first import under #%s shows %s", async (frag, kind, title) => {
    const api = mockApi(env(frag));
    const done = api.importSub("0123456789abcdef", false);
    await vi.advanceTimersByTimeAsync(400);
    await done;
    const v = await api.getView();
    expect([v.status.kind.kind, v.status.title, v.saved.map((r) => [r.masked, r.active])]).toEqual([
      kind,
      title,
      [["••••CDEF", true]],
    ]);
  });

  it.each([
    ["3f9a3f9a3f9a3f9a", { status: "ok", masked: "••••3F9A", saved: true, active: true }],
    ["0000000000000010", { status: "expired", masked: "••••0010", saved: false, active: false }],
    ["mock-traffic", { status: "traffic_used_up", masked: "••••7D21", saved: false, active: false }],
  ])("previewSub(%s)", async (input, want) => {
    const api = mockApi(env(""));
    const p = api.previewSub(input);
    await vi.advanceTimersByTimeAsync(400);
    expect(await p).toMatchObject(want);
  });

  it.each([
    ["http://x/0123456789abcdef", "只能导入澜栈的服务 ID"],
    ["0123", "服务 ID 格式不正确"],
  ])("previewSub(%s) rejects", async (input, text) => {
    const api = mockApi(env(""));
    const p = api.previewSub(input);
    const check = expect(p).rejects.toBe(text);
    await vi.advanceTimersByTimeAsync(400);
    await check;
  });

  it("with ten saved IDs a new import is refused, a saved one still becomes active", async () => {
    const api = mockApi(env("import-account-full"));
    const refused = expect(api.importSub("0123456789abcdef", true)).rejects.toBe("最多保存 10 个服务 ID");
    await vi.advanceTimersByTimeAsync(400);
    await refused;
    const again = api.importSub("81c281c281c281c2", true);
    await vi.advanceTimersByTimeAsync(400);
    await again;
    const v = await api.getView();
    expect([v.saved.length, v.saved.find((r) => r.active)?.masked]).toEqual([10, "••••81C2"]);
  });

  it.each([
    ["contacts", true],
    ["contacts-no-qr", false],
    ["contacts-empty", false],
  ])("contactQr under #%s draws a code: %s", async (frag, drawn) => {
    const api = mockApi(env(frag));
    expect(typeof (await api.contactQr(null))).toBe(drawn ? "string" : "object");
  });

  it("a saved expired ID previews as expired, and openContact records its arguments", async () => {
    const global: Record<string, unknown> = {};
    const api = mockApi(env("", { global }));
    const p = api.previewSub("81c281c281c281c2");
    await vi.advanceTimersByTimeAsync(400);
    expect(await p).toMatchObject({ status: "expired", saved: true, active: false });
    await api.openContact("whatsapp", "consult", "x-team");
    expect(global.__contact).toEqual(["whatsapp", "consult", "x-team"]);
  });

  it("addRule cleans the input and refuses duplicates", async () => {
    const api = mockApi(env(""));
    await api.addRule("  *.Example.COM ", "direct");
    const v = await api.getView();
    expect(v.rules.custom[0]).toMatchObject({ index: 0, value: "example.com", kind: "domain", action: "direct", enabled: true });
    await expect(api.addRule("example.com", "proxy")).rejects.toBe("这条规则已存在");
    await expect(api.addRule("   ", "proxy")).rejects.toBe("请输入域名或 IP");
    await expect(api.addRule("not a host", "proxy")).rejects.toBe("只支持域名、IP 或 IP 段");
  });

  it("readAnnounce marks every announcement read", async () => {
    const api = mockApi(env("ann-list"));
    await api.readAnnounce(["u"]);
    expect((await api.getView()).announcements.map((a) => a.unread)).toEqual([false, false, false]);
  });

  it("a second code within 60 s answers cooldown with the seconds left", async () => {
    const api = mockApi(env("trial"));
    const first = api.trialSendCode("Alice@Mail.cn", "", "mock-1", "ABCDE");
    await vi.advanceTimersByTimeAsync(500);
    expect(await first).toMatchObject({ ok: true, email_masked: "al***@mail.cn", cooldown_s: 60, error: null });
    await vi.advanceTimersByTimeAsync(19_000);
    const second = api.trialSendCode("alice@mail.cn", "", "", "");
    await vi.advanceTimersByTimeAsync(500);
    expect(await second).toMatchObject({ ok: false, error: "cooldown", retry_after: 41 });
  });

  it.each([
    ["ab@x.cn", "a***@x.cn"],
    [" Bob@X.CN ", "bo***@x.cn"],
  ])("maskEmail(%s)", (e, want) => expect(maskEmail(e)).toBe(want));
});
