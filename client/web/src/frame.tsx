import type { Api } from "./api";
import { LOGO } from "./icons";
import { TABS, type TabId } from "./nav";
import { Icon } from "./widgets";

// The window has no native frame: a press inside an element with this
// attribute (outside its controls) moves the window.
export const DRAG = { "data-drag-region": "deep" };

interface TitleBarProps {
  api: Api;
  onShare?: (() => void) | null;
  onSkip?: (() => void) | null;
}

export function TitleBar({ api, onShare, onSkip }: TitleBarProps) {
  return (
    <header class="titlebar" {...DRAG}>
      <img class="brand-mark" src={LOGO} alt="" aria-hidden="true" draggable={false} />
      <span class="brand on-band">澜栈</span>
      <span class="win-actions">
        {onSkip && (
          <button type="button" class="skip-btn on-band" onClick={onSkip}>
            跳过
          </button>
        )}
        {onShare && (
          <button
            type="button"
            data-coach="qr"
            class="win-btn share-btn"
            aria-label="在手机上使用"
            title="在手机上使用"
            onClick={onShare}
          >
            <Icon name="qr" />
          </button>
        )}
        <button type="button" class="win-btn on-band" aria-label="最小化" onClick={() => api.minimize()}>
          <Icon name="min" />
        </button>
        <button type="button" class="win-btn on-band" aria-label="关闭到托盘" onClick={() => api.hide()}>
          <Icon name="x" />
        </button>
      </span>
    </header>
  );
}

interface DockProps {
  tab: TabId;
  setTab: (t: TabId) => void;
  dot: boolean;
}

export function Dock({ tab, setTab, dot }: DockProps) {
  const i = Math.max(0, TABS.findIndex((t) => t.id === tab));
  return (
    <nav data-coach="dock" class="dock" style={{ "--i": i }} {...DRAG}>
      <span class="dock-pill" aria-hidden="true" />
      {TABS.map((t) => (
        <button
          type="button"
          key={t.id}
          class={t.id === tab ? "on" : undefined}
          aria-current={t.id === tab ? "page" : undefined}
          onClick={() => setTab(t.id)}
        >
          <Icon name={t.icon} />
          <span>{t.label}</span>
          {t.id === "settings" && dot && <i class="tab-dot" aria-label="有新版本" />}
        </button>
      ))}
    </nav>
  );
}

// The big disc with a warning and two lines: the start failure and the
// broken helper both use it.
export function FailureStage({ title, line }: { title: string; line: string }) {
  return (
    <div class="stage">
      <div class="orb off" aria-hidden="true">
        <span class="in">
          <Icon name="alert" />
        </span>
      </div>
      <div class="state">
        <b>{title}</b>
        <span>{line}</span>
      </div>
    </div>
  );
}
