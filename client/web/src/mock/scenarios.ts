// Demonstration data: the default view, the scenario words of the location
// fragment that reshape it, and the sample records and pictures the
// demonstration commands answer with.
import type { RuleAction, RuleRow, SubPreview, View } from "../view";

const GIB = 1024 ** 3;
export const DAY = 86400;
export const NEW_VERSION = "1.2.0";

const gib = (n: number) => Math.round(n * GIB);
export const clone = <T>(v: T): T => JSON.parse(JSON.stringify(v)) as T;

export interface Rule {
  value: string;
  action: RuleAction;
  enabled: boolean;
}

const ACTION_LABEL: Record<RuleAction, string> = { direct: "直连", proxy: "经澜栈", reject: "拦截" };

const ruleKind = (value: string): "ip" | "domain" =>
  /^[\d.]+(\/\d+)?$/.test(value) || value.includes(":") ? "ip" : "domain";

export function rulesPart(rules: Rule[], prev: View["rules"] | null, today0612: number): View["rules"] {
  return {
    custom: rules.map(
      (r, index): RuleRow => ({
        index,
        value: r.value,
        kind: ruleKind(r.value),
        action: r.action,
        action_label: ACTION_LABEL[r.action],
        enabled: r.enabled,
      }),
    ),
    smart: prev?.smart ?? true,
    block_ads: prev?.block_ads ?? false,
    updated_at: prev?.updated_at ?? today0612,
  };
}

export const DEFAULT_RULES: Rule[] = [
  { value: "github.com", action: "proxy", enabled: true },
  { value: "192.168.31.0/24", action: "direct", enabled: true },
  { value: "ads.tracker-demo.com", action: "reject", enabled: false },
];

const LONG_DOMAINS = [
  "github.com",
  "intranet.lan",
  "ads.tracker-demo.com",
  "openai.com",
  "wikipedia.org",
  "docs.python.org",
  "example.net",
  "cdn.jsdelivr.net",
  "stackoverflow.com",
];

function longRules(): Rule[] {
  const actions: RuleAction[] = ["proxy", "direct", "reject"];
  const ips: Record<number, string> = { 4: "10.8.0.0/16", 8: "192.168.50.0/24", 12: "2001:db8::/32" };
  const rules: Rule[] = [];
  let d = 0;
  for (let pos = 1; pos <= 12; pos++) {
    rules.push({ value: ips[pos] ?? LONG_DOMAINS[d++], action: actions[(pos - 1) % 3], enabled: true });
  }
  return rules;
}

export const OFF_IDLE = { kind: { kind: "off" as const }, color: "grey" as const, title: "未连接", line: "未连接", on: false };
export const OFF_TAP = { ...OFF_IDLE, line: "点击按钮开始连接" };
export const CONNECTED = {
  kind: { kind: "connected" as const },
  color: "green" as const,
  title: "已连接",
  line: "可以正常使用",
  on: true,
};
const RETRYING = {
  kind: { kind: "retrying" as const },
  color: "yellow" as const,
  title: "正在优化线路",
  line: "正在切换到更稳定的线路",
  on: true,
};

export const START_ONBOARDING = { welcome_done: false, tips_seen: [], show_guide: true, show_coach: true };

export function today0612(nowMs: number): number {
  const d = new Date(nowMs);
  d.setHours(6, 12, 0, 0);
  return Math.floor(d.getTime() / 1000);
}

export function defaultView(load: number, nowMs: number): View {
  return {
    status: { ...CONNECTED },
    sub: {
      masked: "••••3F9A",
      used: gib(92.4),
      total: gib(200),
      remaining: gib(107.6),
      expire: load + 43 * DAY,
      server_now: load,
      quota_unknown: false,
      expire_unknown: false,
    },
    saved: [
      {
        index: 0,
        masked: "••••3F9A",
        active: true,
        status: "ok",
        remaining: gib(107.6),
        expire: load + 43 * DAY,
        quota_unknown: false,
        expire_unknown: false,
      },
      {
        index: 1,
        masked: "••••81C2",
        active: false,
        status: "expired",
        remaining: gib(12.4),
        expire: load - 14 * DAY,
        quota_unknown: false,
        expire_unknown: false,
      },
    ],
    contacts: { email: "support@tovan-demo.com", whatsapp: "+85255501234", whatsapp_text: "你好，我想咨询澜栈" },
    announcements: [
      {
        id: "2026-11-20-maint",
        date: "2026-11-17",
        text: "11 月 20 日 02:00–02:30 服务器例行维护，期间可能短暂断开，维护结束后自动恢复，无需任何操作",
        level: "info",
        has_url: false,
        unread: true,
      },
    ],
    announce_top: "2026-11-20-maint",
    announcements_expired: [
      {
        id: "2026-11-16-maint",
        date: "2026-11-15",
        text: "11 月 16 日 01:00–01:30 服务器维护，已完成",
        level: "info",
        has_url: false,
        unread: false,
      },
      {
        id: "2026-11-09-hours",
        date: "2026-11-08",
        text: "11 月 9 日起客服时间调整为 09:00–22:00",
        level: "info",
        has_url: false,
        unread: false,
      },
    ],
    core_failed: false,
    proxy_taken: false,
    last_error: null,
    offline: false,
    sub_stale: false,
    showcase: [],
    onboarding: { welcome_done: true, tips_seen: ["qr", "smart"], show_guide: false, show_coach: false },
    notice: null,
    consent_needed: false,
    needs_setup: false,
    helper: "ready",
    broken: false,
    autostart: true,
    link: {
      delay: 68,
      grade: "good",
      grade_label: "良好",
      tested_at: load - 60,
      probing: null,
      outcome: null,
    },
    connected_since_ms: nowMs - ((1 * 60 + 23) * 60 + 45) * 1000,
    update: { phase: "idle", current: "1.1.4", version: null, percent: 0, busy: false, error: null },
    rules: rulesPart(DEFAULT_RULES, null, today0612(nowMs)),
  };
}

function noSub(v: View): void {
  v.sub = null;
  v.saved = [];
}

export function offLine(v: View): void {
  v.link = null;
  v.connected_since_ms = null;
}

// The full list a user may keep: 200 rules.
function fullRules(): Rule[] {
  return Array.from({ length: 200 }, (_, i) => ({ value: `site${i + 1}.example`, action: "proxy", enabled: true }));
}

// Offers with a web address, which only the backend knows; one of them
// names an address the application refuses to open.
export const LINKED_OFFERS: (View["showcase"][number] & { url: string })[] = [
  {
    id: "tovan-mobile",
    name: "澜栈手机版",
    tagline: "同一个服务 ID，手机上也能用",
    tags: ["安卓", "iOS"],
    icon: null,
    action: "url",
    label: "了解详情",
    url: "https://tovan-demo.com/mobile",
  },
  {
    id: "tovan-team",
    name: "团队专线",
    tagline: "",
    tags: [],
    icon: null,
    action: "contact",
    label: "咨询",
    url: "",
  },
  {
    id: "x-plain",
    name: "𠀋 旧版下载",
    tagline: "只有普通网址的示例",
    tags: ["示例"],
    icon: null,
    action: "url",
    label: "打开",
    url: "http://tovan-demo.com/old",
  },
];

const DEMO_OFFERS = (): View["showcase"] => [
  {
    id: "x-cloud",
    name: "云端备份",
    tagline: "重要文件自动备份，随时找回",
    tags: ["安全", "自动"],
    icon: null,
    action: "contact",
    label: "咨询",
  },
  {
    id: "x-team",
    name: "团队线路",
    tagline: "为小团队准备的专属线路",
    tags: ["团队", "稳定", "专属"],
    icon: null,
    action: "contact",
    label: "咨询",
  },
];

// Applies the scenario words of a fragment to a default view, in table order:
// later words overwrite earlier ones.
export function applyScenario(v: View, frag: string, load: number, nowMs: number): View {
  const has = (w: string) => frag.startsWith(w);
  const contains = (w: string) => frag.includes(w);
  if (has("rules-long")) v.rules = rulesPart(longRules(), v.rules, today0612(nowMs));
  if (has("rules-empty")) v.rules = rulesPart([], v.rules, today0612(nowMs));
  if (has("rules-full")) v.rules = rulesPart(fullRules(), v.rules, today0612(nowMs));
  if (contains("rules-plain")) v.rules = { ...v.rules, smart: false, updated_at: null };
  if (has("update-")) {
    const phase = /^update-(\w*)/.exec(frag)![1] as View["update"]["phase"];
    const pending = phase === "downloading" || phase === "ready";
    v.update = {
      phase,
      current: "1.1.4",
      version: pending ? NEW_VERSION : null,
      percent: phase === "downloading" ? 62 : phase === "ready" ? 100 : 0,
      busy: contains("busy"),
      error: phase === "failed" && contains("disk") ? "disk" : phase === "failed" || phase === "interrupted" ? "network" : null,
    };
  }
  if (has("slow")) {
    v.status = { ...CONNECTED, color: "yellow", line: "线路较慢，正在优化" };
    v.link = { delay: 1180, grade: "very_slow", grade_label: "较慢", tested_at: load - 20, probing: null, outcome: null };
  }
  if (has("probing")) {
    v.status = { ...CONNECTED, color: "yellow", line: "正在检测线路" };
    v.connected_since_ms = nowMs - 4000;
    v.link = {
      delay: 612,
      grade: "slow",
      grade_label: "一般",
      tested_at: null,
      probing: { percent: 46, initial: true, manual: false },
      outcome: null,
    };
  }
  if (has("off")) {
    v.status = { ...OFF_TAP };
    offLine(v);
  }
  if (has("connecting")) {
    v.status = { kind: { kind: "connecting" }, color: "grey", title: "正在连接", line: "请稍候", on: true };
    offLine(v);
  }
  if (has("retrying")) {
    v.status = { ...RETRYING };
    offLine(v);
  }
  if (has("locked-expired")) {
    v.status = {
      kind: { kind: "locked", reason: "expired" },
      color: "red",
      title: "有效期已结束",
      line: "续用后就能继续连接",
      on: true,
    };
    if (v.sub) v.sub.expire = load - DAY;
    v.saved[0] = { ...v.saved[0], status: "expired", expire: load - DAY };
    v.saved[1] = { ...v.saved[1], status: "ok", expire: load + 60 * DAY };
    offLine(v);
  }
  if (has("locked-traffic")) {
    v.status = {
      kind: { kind: "locked", reason: "traffic_used_up" },
      color: "red",
      title: "用量已用完",
      line: "续用后就能继续连接",
      on: true,
    };
    if (v.sub) {
      v.sub.used = gib(200);
      v.sub.remaining = 0;
    }
    v.saved[0] = { ...v.saved[0], status: "traffic_used_up", remaining: 0 };
    offLine(v);
  }
  if (contains("noannounce") || has("ann-empty")) {
    v.announcements = [];
    v.announce_top = null;
  }
  const one = v.announcements[0];
  if (has("ann-warn") && one)
    v.announcements = [{ ...one, id: "w", level: "warn", text: "今晚 23:00 起部分线路调整，连接可能短暂中断" }];
  if (has("ann-important") && one)
    v.announcements = [{ ...one, id: "i", level: "important", text: "旧版本将于 12 月 1 日停止服务，请及时更新" }];
  if (has("ann-url") && one) v.announcements = [{ ...one, id: "u", has_url: true, text: "新增使用指南，点查看详情了解" }];
  if (has("ann-list"))
    v.announcements = [
      { id: "u", date: "2026-11-17", text: "新增使用指南，可在官网查看", level: "info", has_url: true, unread: true },
      {
        id: "i",
        date: "2026-11-15",
        text: "旧版本将于 12 月 1 日停止服务，请及时更新",
        level: "important",
        has_url: false,
        unread: true,
      },
      {
        id: "w",
        date: "2026-11-12",
        text: "今晚 23:00 起部分线路调整，连接可能短暂中断",
        level: "warn",
        has_url: false,
        unread: false,
      },
    ];
  if (has("ann-")) {
    const top =
      v.announcements.find((a) => a.level === "important") ??
      v.announcements.find((a) => a.level === "warn") ??
      v.announcements[0];
    v.announce_top = top ? top.id : null;
  }
  if (has("contacts-empty")) v.contacts = { email: "", whatsapp: "", whatsapp_text: "" };
  if (has("contacts-partial")) v.contacts = { ...v.contacts, whatsapp: "", whatsapp_text: "" };
  if (contains("account-full"))
    for (let i = v.saved.length; i < 10; i++)
      v.saved.push({ ...v.saved[0], index: i, active: false, masked: `••••${(0xa0b0 + i).toString(16).toUpperCase()}` });
  if (has("core-failed")) {
    v.core_failed = true;
    v.status = { ...OFF_TAP, on: true };
    offLine(v);
  }
  if (has("proxy")) v.proxy_taken = true;
  if (has("fresh")) {
    noSub(v);
    v.onboarding = clone(START_ONBOARDING);
    v.consent_needed = true;
    v.helper = "not_installed";
    v.needs_setup = true;
    v.status = { ...OFF_IDLE };
    offLine(v);
  }
  if (has("welcome")) {
    noSub(v);
    v.onboarding = clone(START_ONBOARDING);
    v.status = { ...OFF_IDLE };
    offLine(v);
  }
  if (has("consent")) {
    v.helper = "not_installed";
    v.needs_setup = true;
    v.status = { ...OFF_IDLE };
    offLine(v);
  }
  if (has("starting")) {
    v.helper = "starting";
    v.status = { kind: { kind: "connecting" }, color: "grey", title: "正在连接", line: "正在启动后台服务", on: true };
    offLine(v);
  }
  if (has("stopped")) {
    v.helper = "stopped";
    v.status = { ...OFF_IDLE };
    offLine(v);
  }
  if (has("broken")) v.helper = "broken";
  if (has("offline")) {
    v.status = { ...RETRYING };
    v.offline = true;
    offLine(v);
  }
  if (has("last-error")) {
    v.status = { ...RETRYING };
    v.last_error = { code: "sub_network", text: "无法连接服务，正在重试", at: load };
    offLine(v);
  }
  if (has("sub-stale")) v.sub_stale = true;
  if (has("tip-qr")) {
    v.onboarding = { welcome_done: true, tips_seen: [], show_guide: false, show_coach: false };
    v.connected_since_ms = nowMs - 12000;
  }
  if (has("tip-smart")) v.onboarding = { welcome_done: true, tips_seen: ["qr"], show_guide: false, show_coach: false };
  if (has("coach-")) v.onboarding = { welcome_done: true, tips_seen: [], show_guide: false, show_coach: true };
  if (has("guide-step")) v.onboarding = { welcome_done: true, tips_seen: [], show_guide: true, show_coach: true };
  if ((has("more") && !has("more-empty")) || has("settings-more")) v.showcase = DEMO_OFFERS();
  if (has("more-markup"))
    v.showcase = [
      {
        id: "x-markup",
        name: '<img src=x onerror="window.__x=1">',
        tagline: "<b>服务</b>",
        tags: ["<i>t</i>"],
        icon: "https://tovan-demo.com/icon.png",
        action: "contact",
        label: "<script>window.__x=2</script>咨询",
      },
    ];
  if (has("more-url")) v.showcase = LINKED_OFFERS.map(({ url: _, ...card }) => card);
  if (has("more-broken"))
    v.showcase = [
      {
        id: "x-broken",
        name: "示例服务",
        tagline: "图标加载失败时显示首字",
        tags: [],
        icon: "data:image/png;base64,bm90LWEtcGljdHVyZQ==",
        action: "contact",
        label: "咨询",
      },
      { id: "x-none", name: "另一项服务", tagline: "没有图标时显示首字", tags: [], icon: null, action: "contact", label: "咨询" },
    ];
  if (has("quota-unknown")) {
    if (v.sub)
      v.sub = { ...v.sub, used: 0, total: null, remaining: null, expire: 0, quota_unknown: true, expire_unknown: true };
    v.saved[0] = { ...v.saved[0], remaining: null, expire: 0, quota_unknown: true, expire_unknown: true };
  }
  if (has("update-verify")) v.update = { ...v.update, phase: "failed", error: "verify" };
  if (has("announce")) v.announcements = v.announcements.map((a) => ({ ...a, unread: false }));
  if (has("terms-consent")) {
    v.consent_needed = true;
    v.connected_since_ms = null;
    v.status = { ...OFF_TAP };
    if (has("terms-consent-fresh")) {
      noSub(v);
      v.link = null;
      v.onboarding = clone(START_ONBOARDING);
    }
  }
  if (has("first") || has("trial")) {
    noSub(v);
    v.status = { ...OFF_TAP };
    offLine(v);
  }
  if (has("setup")) {
    v.needs_setup = true;
    v.status = { ...OFF_TAP, on: true };
    offLine(v);
  }
  return v;
}

export function previewSample(word: string, load: number): SubPreview {
  const base = {
    server_now: load,
    quota_unknown: false,
    expire_unknown: false,
    saved: false,
    active: false,
  };
  if (word === "expired")
    return {
      ...base,
      masked: "••••7D21",
      status: "expired",
      used: gib(187.6),
      total: gib(200),
      remaining: gib(12.4),
      expire: load - 14 * DAY,
    };
  if (word === "traffic" || word === "traffic_used_up")
    return {
      ...base,
      masked: "••••7D21",
      status: "traffic_used_up",
      used: gib(200),
      total: gib(200),
      remaining: 0,
      expire: load + 5184000,
    };
  const ok = { ...base, status: "ok" as const, used: 0, total: gib(200), remaining: gib(200), expire: load + 60 * DAY };
  if (word === "saved") return { ...ok, masked: "••••81C2", saved: true };
  return { ...ok, masked: "••••7D21" };
}

const QR_CELLS = [
  [11, 2, 2, 2],
  [15, 4, 3, 2],
  [11, 9, 4, 2],
  [2, 11, 2, 3],
  [6, 12, 3, 2],
  [12, 13, 2, 4],
  [17, 11, 3, 3],
  [22, 12, 4, 2],
  [11, 20, 3, 3],
  [16, 19, 4, 2],
];

export function qrLike(dark: string, light: string): string {
  const finder = (x: number, y: number) =>
    `<rect x="${x}" y="${y}" width="7" height="7" fill="${dark}"/><rect x="${x + 1}" y="${y + 1}" width="5" height="5" fill="${light}"/><rect x="${x + 2}" y="${y + 2}" width="3" height="3" fill="${dark}"/>`;
  const cells = QR_CELLS.map(([x, y, w, h]) => `<rect x="${x}" y="${y}" width="${w}" height="${h}" fill="${dark}"/>`);
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 29 29" shape-rendering="crispEdges">` +
    `<rect width="29" height="29" fill="${light}"/>${finder(2, 2)}${finder(20, 2)}${finder(2, 20)}${cells.join("")}</svg>`
  );
}

export const CAPTCHA =
  '<svg xmlns="http://www.w3.org/2000/svg" width="150" height="50" viewBox="0 0 150 50">' +
  '<rect width="150" height="50" rx="8" fill="#f2f6ec"/>' +
  '<path d="M8 30 C30 14 50 40 75 26 S120 16 142 30" stroke="#9fbf8f" stroke-width="2" fill="none"/>' +
  '<text x="75" y="33" text-anchor="middle" font-family="monospace" font-weight="bold" font-size="24" fill="#2f5d3a">K7MPX</text>' +
  "</svg>";
