import type { ComponentChildren, JSX } from "preact";
import { useEffect, useLayoutEffect, useReducer, useRef, useState } from "preact/hooks";
import { ICONS } from "./icons";
import { Portal } from "./portal";

export function Icon({ name }: { name: string }) {
  // The artwork comes from the page's own table, never from the service.
  return (
    <svg
      class="ic"
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width="1.8"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
      dangerouslySetInnerHTML={{ __html: ICONS[name] ?? "" }}
    />
  );
}

// Calls `tick` every `ms` while the document is visible, and once at once
// when it becomes visible again; a hidden window runs no timer at all.
// Returns the stop function.
export function startTick(ms: number, tick: () => void, doc: Pick<Document, "visibilityState"> & EventTarget = document): () => void {
  let timer: ReturnType<typeof setInterval> | undefined;
  const sync = (caughtUp: boolean) => {
    clearInterval(timer);
    timer = undefined;
    if (doc.visibilityState === "hidden") return;
    if (!caughtUp) tick();
    timer = setInterval(tick, ms);
  };
  const onChange = () => sync(false);
  doc.addEventListener("visibilitychange", onChange);
  sync(true);
  return () => {
    doc.removeEventListener("visibilitychange", onChange);
    clearInterval(timer);
  };
}

// Draws the component again every `ms` while `on` and the page is visible.
export function useTick(ms: number, on = true): void {
  const [, bump] = useReducer((n: number) => n + 1, 0);
  useEffect(() => (on ? startTick(ms, () => bump(undefined)) : undefined), [ms, on]);
}

// The short message at the bottom of the window (`say`).
export function Toast({ text }: { text: string | null }) {
  return (
    <div class={text ? "toast on" : "toast"} role="status">
      {text}
    </div>
  );
}

// One request at a time: a second press while one runs does nothing.
export function useBusy() {
  const [busy, setBusy] = useState(false);
  const ref = useRef(false);
  const begin = () => {
    if (ref.current) return false;
    ref.current = true;
    setBusy(true);
    return true;
  };
  const end = () => {
    ref.current = false;
    setBusy(false);
  };
  return { busy, begin, end };
}

interface SheetProps {
  label: string;
  close: () => void;
  children?: ComponentChildren;
  as?: "div" | "form";
  onSubmit?: (e: JSX.TargetedEvent<HTMLFormElement, Event>) => void;
  // A form sheet whose Enter outside its fields and buttons presses the primary button too.
  enterSubmits?: boolean;
}

const TYPING = "button, input, textarea, a";
const FOCUSABLE =
  'button:not(:disabled), input:not(:disabled), textarea:not(:disabled), select:not(:disabled), a[href], [tabindex]:not([tabindex="-1"])';

// Tab and Shift+Tab wrap inside the topmost sheet instead of walking out to
// the page behind the scrim.
function trapTab(sheet: HTMLElement, e: KeyboardEvent): void {
  const scrims = document.querySelectorAll(".scrim");
  if (scrims[scrims.length - 1] !== sheet.parentElement) return;
  const items = [...sheet.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.getClientRects().length > 0);
  const active = document.activeElement;
  const first = items[0];
  const last = items[items.length - 1];
  if (!first) {
    e.preventDefault();
    sheet.focus({ preventScroll: true });
  } else if (!sheet.contains(active)) {
    e.preventDefault();
    (e.shiftKey ? last : first).focus();
  } else if (e.shiftKey && (active === first || active === sheet)) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && active === last) {
    e.preventDefault();
    first.focus();
  }
}

export function Sheet({ label, close, children, as = "div", onSubmit, enterSubmits = false }: SheetProps) {
  const ref = useRef<HTMLElement>(null);
  const closeRef = useRef(close);
  closeRef.current = close;
  // A sheet open at the first paint is drawn before the root's element
  // exists; it waits one layout pass so that it lands in the same place as
  // every later sheet.
  const [host, setHost] = useState<Element | null>(() => document.querySelector(".app"));
  useLayoutEffect(() => {
    if (!host) setHost(document.querySelector(".app") ?? document.body);
  }, [host]);
  // The control that opened the sheet gets the focus back when it closes.
  useLayoutEffect(() => {
    const opener = document.activeElement;
    return () => {
      if (opener instanceof HTMLElement && opener !== document.body && opener.isConnected)
        opener.focus({ preventScroll: true });
    };
  }, []);
  // Focus and keys are in place before the sheet is first painted.
  useLayoutEffect(() => {
    if (!host) return;
    ref.current?.focus({ preventScroll: true });
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        closeRef.current();
        return;
      }
      if (e.key === "Tab") {
        if (ref.current) trapTab(ref.current, e);
        return;
      }
      if (e.key !== "Enter" || (as === "form" && !enterSubmits)) return;
      const target = e.target as Element | null;
      if (target?.closest?.(TYPING)) return;
      const pri = ref.current?.querySelector<HTMLButtonElement>(".btns .btn.pri:not(:disabled)");
      if (!pri) return;
      e.preventDefault();
      pri.click();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [as, host, enterSubmits]);
  if (!host) return null;
  const Tag = as as "div";
  return (
    <Portal host={host}>
      <div
        class="scrim"
        onClick={(e) => {
          if (e.target === e.currentTarget) close();
        }}
      >
        <Tag
          ref={ref as never}
          class="sheet"
          role="dialog"
          aria-modal="true"
          aria-label={label}
          tabIndex={-1}
          onSubmit={onSubmit as never}
        >
          <div class="handle" aria-hidden="true" />
          {children}
        </Tag>
      </div>
    </Portal>
  );
}

interface SheetHeadProps {
  title: string;
  icon?: string;
  tone?: "ok" | "warn";
  close?: () => void;
}

export function SheetHead({ title, icon, tone = "ok", close }: SheetHeadProps) {
  return (
    <div class="sh-head">
      {icon && (
        <span class={`wi ${tone}`}>
          <Icon name={icon} />
        </span>
      )}
      <b>{title}</b>
      {close && (
        <button type="button" class="icon-btn" aria-label="关闭" onClick={close}>
          <Icon name="x" />
        </button>
      )}
    </div>
  );
}

export function PageTitle({ title, back }: { title: string; back?: () => void }) {
  return (
    <h1 class="page-title">
      {back && (
        <button type="button" class="back-btn" aria-label="返回" onClick={back}>
          <Icon name="back" />
        </button>
      )}
      {title}
    </h1>
  );
}

interface ToggleProps {
  on: boolean;
  label: string;
  onChange: (on: boolean) => Promise<unknown>;
}

export function Toggle({ on, label, onChange }: ToggleProps) {
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const press = async () => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    try {
      await onChange(!on);
    } catch {
      // the caller reports its own outcome
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };
  return (
    <button
      type="button"
      class={on ? "toggle on" : "toggle"}
      role="switch"
      aria-checked={on}
      aria-label={label}
      aria-busy={busy}
      disabled={busy}
      onClick={press}
    >
      <i />
    </button>
  );
}
