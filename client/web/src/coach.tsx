import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import type { TabId } from "./nav";
import { Portal } from "./portal";
import { COACH_COUNT, coachPlace, type Rect } from "./onboarding";
import "./coach.css";

export const COACH_STEPS: { target: string; tab: TabId; title: string; text: string; round?: boolean }[] = [
  { target: "power", tab: "home", title: "一键连接", text: "点这个按钮连接或断开，全部应用都会生效", round: true },
  { target: "status", tab: "home", title: "连接状态", text: "这里显示已连接、连接中或未连接，出现问题时也会写明原因" },
  { target: "qr", tab: "home", title: "在手机上使用", text: "手机客户端扫码，导入同一个服务 ID，仅限本人设备使用" },
  { target: "dock", tab: "home", title: "四个页面", text: "首页、账户、规则、设置，随时切换" },
  { target: "usage", tab: "account", title: "用量与有效期", text: "剩余用量、有效期和剩余天数都在账户页" },
  { target: "copy-id", tab: "account", title: "复制服务 ID", text: "完整服务 ID 复制到剪贴板，屏幕上仍然隐藏" },
  {
    target: "smart",
    tab: "rules",
    title: "智能分流",
    text: "国内网站直接连接，其他经澜栈；单个网站可在下方「我的规则」中指定",
  },
  { target: "update", tab: "settings", title: "检查更新", text: "澜栈会自动检查更新，安装前先询问" },
  { target: "help", tab: "settings", title: "使用指南与联系团队", text: "常见问题看使用指南；续用或使用问题联系团队" },
];

interface CoachProps {
  step: number;
  setStep: (n: number) => void;
  close: () => void;
  go: (tab: TabId) => void;
}

const INITIAL_BUBBLE_H = 132;

export function CoachMarks({ step, setStep, close, go }: CoachProps) {
  const shown = Math.min(step, COACH_COUNT - 1);
  const s = COACH_STEPS[shown];
  const selector = `[data-coach="${s.target}"]`;
  const last = shown === COACH_COUNT - 1;
  const [rect, setRect] = useState<Rect | null>(null);
  const [bubbleH, setBubbleH] = useState(INITIAL_BUBBLE_H);
  const bubble = useRef<HTMLDivElement>(null);
  const primary = useRef<HTMLButtonElement>(null);
  // A sheet opened on top (from the tray, a notification, the share button)
  // owns the window until it closes: the marks step aside and leave it the keys.
  const [paused, setPaused] = useState(sheetOpen);
  const pausedRef = useRef(paused);
  pausedRef.current = paused;

  const forward = () => (last ? close() : setStep(shown + 1));
  const backward = () => {
    if (shown > 0) setStep(shown - 1);
  };
  const keys = useRef({ forward, backward, close });
  keys.current = { forward, backward, close };

  useEffect(() => {
    go(s.tab);
    const t = setTimeout(() => document.querySelector(selector)?.scrollIntoView({ block: "nearest" }), 40);
    return () => clearTimeout(t);
  }, [shown]);

  // A hidden bubble cannot take the focus: it takes it once it shows.
  const visible = rect !== null && !paused;
  useLayoutEffect(() => {
    if (visible) primary.current?.focus({ preventScroll: true });
  }, [shown, visible]);

  // The keys work from the first paint of the marks, as a sheet's do.
  useLayoutEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const act =
        e.key === "Escape"
          ? keys.current.close
          : e.key === "ArrowRight"
            ? keys.current.forward
            : e.key === "ArrowLeft"
              ? keys.current.backward
              : null;
      if (!act || pausedRef.current) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      act();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);

  // Draws again only when the target's whole-pixel box or the bubble's height changes.
  useEffect(() => {
    let lastKey = "";
    let frame = 0;
    const tick = () => {
      setPaused(sheetOpen());
      const el = document.querySelector(selector);
      const r = el?.getBoundingClientRect();
      const box = r && r.width > 0 ? { left: r.left, top: r.top, width: r.width, height: r.height } : null;
      const key = box ? [box.left, box.top, box.width, box.height].map(Math.round).join(",") : "none";
      if (key !== lastKey) {
        lastKey = key;
        setRect(box);
      }
      const h = bubble.current?.offsetHeight;
      if (h && h !== bubbleH) setBubbleH(h);
      frame = requestAnimationFrame(tick);
    };
    tick();
    return () => cancelAnimationFrame(frame);
  }, [selector, bubbleH]);

  const place = coachPlace(rect, window.innerWidth, window.innerHeight, bubbleH);
  const host = document.querySelector(".app") ?? document.body;
  return (
    <Portal host={host}>
      {!paused && (
        <div class="coach" data-target={selector} role="dialog" aria-modal="true" aria-label={`功能引导：${s.title}`}>
          <div class="coach-block" onClick={(e) => e.stopPropagation()} />
          {place.hole && (
            <div
              class={s.round ? "coach-hole round" : "coach-hole"}
              style={{
                left: `${place.hole.left}px`,
                top: `${place.hole.top}px`,
                width: `${place.hole.width}px`,
                height: `${place.hole.height}px`,
              }}
            />
          )}
          <div
            key={shown}
            ref={bubble}
            class={place.below ? "coach-tip below" : "coach-tip above"}
            style={{
              left: `${place.left}px`,
              top: `${place.top}px`,
              width: `${place.width}px`,
              visibility: visible ? "visible" : "hidden",
            }}
          >
            <i class="coach-arrow" style={{ left: `${place.arrow - 7}px` }} />
            <b>{s.title}</b>
            <p>{s.text}</p>
            <div class="coach-foot">
              <span class="coach-count">
                {shown + 1} / {COACH_COUNT}
              </span>
              <span class="coach-acts">
                <button type="button" class="coach-btn ghost" onClick={close}>
                  跳过
                </button>
                {shown > 0 && (
                  <button type="button" class="coach-btn ghost" onClick={backward}>
                    上一步
                  </button>
                )}
                <button type="button" class="coach-btn pri" ref={primary} onClick={forward}>
                  {last ? "完成" : "下一步"}
                </button>
              </span>
            </div>
          </div>
        </div>
      )}
    </Portal>
  );
}

const sheetOpen = () => document.querySelector(".scrim") !== null;

interface TipProps {
  at: "qr" | "rules";
  step: string;
  title: string;
  text: string;
  close: () => void;
  next?: () => void;
}

export function TipBubble({ at, step, title, text, close, next }: TipProps) {
  return (
    <div class={`tip tip-${at}`} role="dialog" aria-label={title}>
      <b>{title}</b>
      <p>{text}</p>
      <div class="tip-foot">
        <span>{step}</span>
        <span class="tip-acts">
          <button type="button" class="tip-btn ghost" onClick={close}>
            关闭
          </button>
          {next && (
            <button type="button" class="tip-btn" onClick={next}>
              下一条
            </button>
          )}
        </span>
      </div>
    </div>
  );
}
