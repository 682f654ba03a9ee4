import { useLayoutEffect, useRef, useState } from "preact/hooks";
import type { Api } from "./api";
import { AnnouncementBar } from "./announce";
import { FailureStage } from "./frame";
import { CONTACT_TEAM, errorText, formatElapsed } from "./text";
import type { View } from "./view";
import { Icon, useTick } from "./widgets";

export type BandKey = "off" | "connecting" | "measuring" | "on" | "failed" | "locked";
export type Glyph = "power" | "stop" | "lock" | "alert";

export interface HomeState {
  s: BandKey;
  edge: "" | "dash" | "dots";
  title: string;
  line: string;
  glyph: Glyph;
  cap: string;
  live: boolean;
  nums: boolean;
}

// The first matching row wins.
export function homeState(v: View): HomeState {
  const kind = v.status.kind.kind;
  const on = v.status.on;
  const base = { edge: "" as const, cap: "", live: true, nums: false };
  if (kind === "locked")
    return { ...base, s: "locked", title: v.status.title, line: v.status.line, glyph: "lock", live: false };
  if (v.core_failed)
    return {
      ...base,
      s: "failed",
      title: "连接组件启动失败",
      line: "5 分钟内失败 3 次，已停止自动重试",
      glyph: "alert",
      live: false,
    };
  if (v.offline)
    return {
      ...base,
      s: "off",
      title: "本机网络不可用",
      line: "网络恢复后自动连接",
      glyph: on ? "stop" : "power",
      cap: on ? "点按停止" : "",
    };
  if (on && v.helper === "stopped")
    return {
      ...base,
      s: "connecting",
      edge: "dash",
      title: "后台服务未运行",
      line: "正在启动后台服务",
      glyph: "stop",
      cap: "点按取消",
    };
  if (on && (kind === "connecting" || v.helper === "starting")) {
    const line =
      v.helper === "starting" ? "正在启动后台服务" : v.last_error ? v.last_error.text : v.status.line;
    return { ...base, s: "connecting", edge: "dash", title: "正在连接", line, glyph: "stop", cap: "点按取消" };
  }
  if (kind === "retrying")
    return {
      ...base,
      s: "measuring",
      edge: "dash",
      title: v.status.title,
      line: v.status.line,
      glyph: "stop",
      cap: "点按停止",
      nums: true,
    };
  if (kind === "connected" && v.status.color === "yellow")
    return {
      ...base,
      s: "measuring",
      edge: "dots",
      title: "已连接",
      line: "正在测速，挑选更快的线路",
      glyph: "power",
      cap: "点按断开",
      nums: true,
    };
  if (kind === "connected")
    return { ...base, s: "on", title: "已连接", line: v.status.line, glyph: "power", cap: "点按断开", nums: true };
  if (!on && v.last_error)
    return {
      ...base,
      s: "failed",
      title: "没有连上",
      line: v.last_error.text || "请检查网络后重试",
      glyph: "alert",
      live: false,
    };
  return { ...base, s: "off", title: "未连接", line: "点按开始连接", glyph: "power" };
}

export const bandColors: Record<BandKey, string> = {
  off: "#F7F9F1",
  connecting: "#F7F9F1",
  measuring: "#DB9C34",
  on: "#267A42",
  failed: "#FBE4E0",
  locked: "#FBE4E0",
};

const BAND_MS = 450;
const BLOB_RADIUS = 42;

const bezier = (u: number, a: number, b: number) =>
  3 * a * u * (1 - u) ** 2 + 3 * b * u ** 2 * (1 - u) + u ** 3;

// The fraction of the band's transition time at which its easing curve
// cubic-bezier(.85, 0, .15, 1) reaches progress t.
export function inverseBandEase(t: number): number {
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 30; i++) {
    const m = (lo + hi) / 2;
    if (bezier(m, 0, 1) < t) lo = m;
    else hi = m;
  }
  return bezier(lo, 0.85, 0.15);
}

interface Wave {
  x: number;
  y: number;
  radius: number;
  grow: boolean;
}

// Texts over the band change colour when the wave's edge passes them.
export function setInk(app: HTMLElement, s: BandKey, wave?: Wave): void {
  const box = app.getBoundingClientRect();
  app.querySelectorAll<HTMLElement>(".on-band").forEach((el) => {
    let ms = 0;
    if (wave) {
      const r = el.getBoundingClientRect();
      const d = Math.hypot(r.left + r.width / 2 - box.left - wave.x, r.top + r.height / 2 - box.top - wave.y);
      const a = Math.min(1, d / wave.radius);
      ms = Math.round(inverseBandEase(wave.grow ? a : 1 - a) * BAND_MS);
    }
    el.style.setProperty("--cd", `${ms}ms`);
  });
  app.setAttribute("data-ink", s);
}

const reducedMotion = () => window.matchMedia?.("(prefers-reduced-motion: reduce)").matches ?? false;

export function Backdrop({ s, home }: { s: BandKey; home: boolean }) {
  const band = useRef<HTMLDivElement>(null);
  const blob = useRef<HTMLDivElement>(null);
  const applied = useRef<string | null>(null);
  const generation = useRef(0);

  useLayoutEffect(() => {
    const c = bandColors[s];
    const bg = band.current;
    const b = blob.current;
    const app = bg?.closest<HTMLElement>(".app");
    if (!bg || !b || !app) return;
    if (c === applied.current) {
      setInk(app, s);
      return;
    }
    const p = applied.current;
    applied.current = c;
    const g = ++generation.current;
    if (p === null || !home || reducedMotion()) {
      bg.style.background = c;
      b.style.transform = "scale(0)";
      setInk(app, s);
      return;
    }
    const w = app.clientWidth;
    const h = bg.offsetHeight;
    const x = w / 2;
    const y = h;
    const k = (2 * Math.max(Math.hypot(x, y), Math.hypot(w - x, y))) / (2 * BLOB_RADIUS) + 0.3;
    const grow = c !== bandColors.off;
    setInk(app, s, { x, y, radius: BLOB_RADIUS * k, grow });
    b.style.left = `${x}px`;
    b.style.top = `${y}px`;
    b.style.transition = "none";
    let timer: ReturnType<typeof setTimeout> | undefined;
    if (grow) {
      bg.style.background = p;
      b.style.background = c;
      b.style.transform = "scale(0)";
      void b.offsetWidth;
      b.style.transition = "";
      b.style.transform = `scale(${k})`;
      timer = setTimeout(() => {
        if (generation.current !== g) return;
        bg.style.background = c;
        b.style.transition = "none";
        b.style.transform = "scale(0)";
      }, BAND_MS + 5);
    } else {
      b.style.background = p;
      b.style.transform = `scale(${k})`;
      bg.style.background = c;
      void b.offsetWidth;
      b.style.transition = "";
      b.style.transform = "scale(0)";
    }
    return () => clearTimeout(timer);
  }, [s, home]);

  useLayoutEffect(() => {
    const app = band.current?.closest(".app");
    return () => app?.removeAttribute("data-ink");
  }, []);

  return (
    <>
      <div class="band-bg" aria-hidden="true" ref={band}>
        <div class="band-blob" ref={blob} />
      </div>
      <div class="band-edge" aria-hidden="true">
        <span class="edge-track" />
        <span class="edge-fill" />
        <span class="edge-dash" />
        <span class="edge-dots">
          {[0, 1, 2, 3, 4].map((d) => (
            <i key={d} style={{ "--d": d }} />
          ))}
        </span>
      </div>
    </>
  );
}

interface HomeProps {
  api: Api;
  view: View;
  say: (text: string) => void;
  openAnn: () => void;
  openContacts: () => void;
  openConsult: () => void;
  addId: () => void;
  deferConsent: boolean;
}

const GLYPHS: Glyph[] = ["power", "stop", "lock", "alert"];

export function HomeScreen(props: HomeProps) {
  const { api, view: v, say } = props;
  const [retrying, setRetrying] = useState(false);
  const kind = v.status.kind.kind;

  if (v.broken || v.helper === "broken") return <HelperBrokenCard api={api} say={say} />;
  if (kind !== "locked" && !v.core_failed && v.helper === "not_installed" && v.needs_setup && !props.deferConsent)
    return <HelperConsentCard api={api} say={say} />;

  const st = homeState(v);
  const on = v.status.on;
  const delay = kind === "connected" && st.s === "on" && v.link?.delay != null ? v.link.delay : null;
  const since =
    (kind === "connected" || kind === "retrying") && v.connected_since_ms ? v.connected_since_ms : null;
  const outcome = st.s === "on" ? v.link?.outcome ?? null : null;
  const strip =
    outcome?.kind === "switched"
      ? { icon: "zap", title: "已换到更快的线路" }
      : outcome?.kind === "best"
        ? { icon: "check", title: "当前线路已是最快" }
        : null;
  const top = v.announce_top ? v.announcements.find((a) => a.id === v.announce_top) : undefined;
  const unread = v.announcements.some((a) => a.unread);
  const other = v.saved.find((r) => !r.active && r.status !== "expired" && r.status !== "traffic_used_up");
  const name = !st.live ? st.title : !on ? "连接" : st.glyph === "stop" ? "取消连接" : "断开连接";

  const tap = () => {
    if (!st.live) return;
    api.setOn(!on).catch((e) => say(errorText(e)));
  };
  const retry = () => {
    if (retrying) return;
    setRetrying(true);
    const call = v.core_failed ? api.retryCore() : api.setOn(true);
    call.catch((e) => say(errorText(e))).finally(() => setRetrying(false));
  };
  const useOther = (index: number) => {
    api.switchSub(index).then(
      () => say("已切换"),
      (e) => say(errorText(e)),
    );
  };

  return (
    <>
      <div class="hb">
        <div class={st.nums ? "state up" : "state"} aria-live="polite" data-coach="status">
          <b class="on-band" key={st.title}>
            {st.title}
          </b>
          <span class="on-band">{st.line}</span>
        </div>
        <div class={st.nums ? "hb-nums" : "hb-nums hide"} aria-hidden={!st.nums}>
          <div>
            <span class="on-band">延迟</span>
            <b class="on-band">
              {delay != null ? (
                <>
                  {delay}
                  <small class="on-band">ms</small>
                </>
              ) : (
                "—"
              )}
            </b>
          </div>
          <div>
            <span class="on-band">连接时长</span>
            <b class="on-band">{since ? <Elapsed since={since} live={st.nums} /> : "—"}</b>
          </div>
        </div>
      </div>
      <button
        type="button"
        class={st.live ? "tog" : "tog static"}
        role="switch"
        aria-checked={on}
        aria-label={name}
        data-coach="power"
        onClick={tap}
      >
        {GLYPHS.map((g) => (
          <span key={g} class={g === st.glyph ? "cur" : undefined}>
            <Icon name={g} />
          </span>
        ))}
      </button>
      <div class="hb-cap">{st.cap}</div>
      <div class="hb-below">
        {top && <AnnouncementBar ann={top} unread={unread} open={props.openAnn} />}
        {strip && outcome && (
          <div class="strip good strip-in" role="status" key={outcome.at_ms}>
            <Icon name={strip.icon} />
            <span class="strip-tx">
              <b>{strip.title}</b>
              <small>{v.link?.delay != null ? `测速完成，延迟 ${v.link.delay} ms` : "测速完成"}</small>
            </span>
          </div>
        )}
        {st.s === "failed" && (
          <div class="btns">
            <button type="button" class="btn" onClick={props.openConsult}>
              {CONTACT_TEAM}
            </button>
            <button type="button" class="btn pri" disabled={retrying} onClick={retry}>
              {retrying ? "正在连接" : "重试"}
            </button>
          </div>
        )}
        {st.s === "locked" && (
          <div class="btns">
            {other ? (
              <button type="button" class="btn" onClick={() => useOther(other.index)}>
                使用其他服务 ID
              </button>
            ) : (
              <button type="button" class="btn" onClick={props.addId}>
                更换服务 ID
              </button>
            )}
            <button type="button" class="btn pri" onClick={props.openContacts}>
              {CONTACT_TEAM}
            </button>
          </div>
        )}
        {v.proxy_taken && <ProxyTakenCard api={api} say={say} />}
        {v.sub_stale && (
          <div class="notice-card calm" role="status">
            <Icon name="info" />
            <span>线路暂时无法更新，已使用上次的线路</span>
          </div>
        )}
      </div>
    </>
  );
}

// Only the connected time is drawn every second, and only while it shows.
function Elapsed({ since, live }: { since: number; live: boolean }) {
  useTick(1000, live);
  return <>{formatElapsed(Date.now() - since)}</>;
}

interface CardProps {
  api: Api;
  say: (text: string) => void;
}

export function HelperConsentCard({ api, say }: CardProps) {
  const [busy, setBusy] = useState(false);
  const allow = () => {
    if (busy) return;
    setBusy(true);
    api
      .setupHelper()
      .catch((e) => say(errorText(e)))
      .finally(() => setBusy(false));
  };
  return (
    <div class="consent">
      <span class="consent-ic" aria-hidden="true">
        <Icon name="shield" />
      </span>
      <h1>允许安装后台服务</h1>
      <p class="consent-lead">连接全部应用需要一次 Windows 管理员确认</p>
      <div class="facts">
        <div>
          <span>需要确认</span>
          <b>仅首次一次</b>
        </div>
        <div>
          <span>服务名称</span>
          <b>澜栈后台服务</b>
        </div>
        <div>
          <span>用途</span>
          <b>创建虚拟网卡，接管全部应用</b>
        </div>
      </div>
      <button type="button" class="btn pri wide" disabled={busy} onClick={allow}>
        {busy ? "正在安装后台服务" : "允许并连接"}
      </button>
      <p class="note center">点击后 Windows 弹出确认窗口，选择「是」</p>
    </div>
  );
}

export function HelperBrokenCard({ api, say }: CardProps) {
  return (
    <>
      <FailureStage title="安装不完整" line="后台服务版本不匹配" />
      <div class="btns one">
        <button type="button" class="btn pri" onClick={() => api.openSite().catch((e) => say(errorText(e)))}>
          打开官网下载
        </button>
      </div>
    </>
  );
}

export function ProxyTakenCard({ api, say }: CardProps) {
  const [busy, setBusy] = useState(false);
  const restore = () => {
    if (busy) return;
    setBusy(true);
    api
      .restoreProxy()
      .then(
        () => say("系统代理已恢复"),
        (e) => say(errorText(e)),
      )
      .finally(() => setBusy(false));
  };
  return (
    <div class="notice-card" role="alert">
      <Icon name="alert" />
      <span>系统代理被其他软件修改，连接可能失效</span>
      <button type="button" class="text-btn" disabled={busy} onClick={restore}>
        恢复系统代理
      </button>
    </div>
  );
}
