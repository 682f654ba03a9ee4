import { useEffect, useRef, useState } from "preact/hooks";
import type { Api } from "./api";
import { AnnouncementsSheet } from "./announce";
import { ConsentScreen } from "./consent";
import { Dock, FailureStage, TitleBar } from "./frame";
import { Backdrop, HomeScreen, homeState } from "./home";
import { hashWord, initialNav, type Nav, type TabId } from "./nav";
import { errorText } from "./text";
import type { ShareRecord, ShowcaseCard, UpdatePhase, View } from "./view";

interface ContactsRequest {
  purpose: "renew" | "consult";
  showcase?: ShowcaseCard;
}

const TOAST_MS = 2200;

export function App({ api }: { api: Api }) {
  const hash = useRef(hashWord()).current;
  const [view, setView] = useState<View | null>(null);
  const [failed, setFailed] = useState(false);
  const [nav, setNav] = useState<Nav>(() => initialNav(hash));
  const [toast, setToast] = useState<string | null>(null);
  const toastTimer = useRef<ReturnType<typeof setTimeout>>();
  const [, setShare] = useState<ShareRecord | null>(null);
  const [annWanted, setAnnWanted] = useState(() => hash.startsWith("announce") || hash.startsWith("ann-list"));
  const [, setContacts] = useState<ContactsRequest | null>(() =>
    hash.startsWith("contacts") ? { purpose: "renew" } : null,
  );
  const [dismissed, setDismissed] = useState<Set<string>>(() => new Set());
  const lastPhase = useRef<UpdatePhase | null>(null);

  const say = (text: string) => {
    setToast(text);
    clearTimeout(toastTimer.current);
    toastTimer.current = setTimeout(() => setToast(null), TOAST_MS);
  };
  const sayRef = useRef(say);
  sayRef.current = say;

  const runShare = () => {
    api.share().then(setShare, (e) => sayRef.current(errorText(e)));
  };

  useEffect(() => {
    api.getView().then(setView, () => setFailed(true));
    api.onView(setView);
    api.onOpenShare(runShare);
    api.onOpenAnnounce(() => {
      setNav({ tab: "home", sub: null });
      setAnnWanted(true);
    });
    if (hash.startsWith("share")) runShare();
    return () => clearTimeout(toastTimer.current);
  }, []);

  // A notice waits until the window is visible, then shows once.
  const notice = view?.notice ?? null;
  useEffect(() => {
    if (!notice) return;
    const step = () => {
      if (document.visibilityState !== "visible") return;
      sayRef.current(notice);
      api.clearNotice().catch(() => {});
      document.removeEventListener("visibilitychange", step);
    };
    document.addEventListener("visibilitychange", step);
    step();
    return () => document.removeEventListener("visibilitychange", step);
  }, [notice]);

  const phase = view?.update.phase ?? null;
  useEffect(() => {
    if (!view) return;
    if (phase === "ready" && lastPhase.current !== null && lastPhase.current !== "ready")
      say(`新版本 ${view.update.version ?? ""} 已下载 · 在设置中安装`);
    lastPhase.current = phase;
  }, [phase]);

  if (!view && failed) return <StartFailed api={api} />;
  if (!view) return <Loading api={api} />;
  if (view.consent_needed) return <ConsentScreen api={api} />;

  const dismiss = (key: string) => setDismissed((d) => new Set(d).add(key));
  const first = view.saved.length === 0;
  const guideShowing = view.onboarding.show_guide && !dismissed.has("guide");
  const locked = view.status.kind.kind === "locked";
  const usable = !first && !locked && view.sub !== null;
  const coachWanted = view.onboarding.show_coach && !dismissed.has("coach");
  const healthy = view.helper !== "broken" && !view.broken && !view.core_failed;
  const coachShowing = !guideShowing && usable && healthy && coachWanted;
  const where = guideShowing ? "welcome" : first ? "first" : nav.sub ?? nav.tab;
  const bandShown = !guideShowing && !first;
  const display = homeState(view);

  const go = (tab: TabId) => setNav({ tab, sub: null });
  const finishGuide = () => {
    dismiss("guide");
    if (first) go("home");
    api.guideDone().catch(() => {});
  };
  const closeAnn = () => {
    setAnnWanted(false);
    const ids = view.announcements.filter((a) => a.unread).map((a) => a.id);
    if (ids.length) api.readAnnounce(ids).catch(() => {});
  };
  const openUrl = (id: string) => {
    api.openAnnounceUrl(id).catch((e) => say(errorText(e)));
  };

  return (
    <div
      class="app"
      data-s={bandShown ? display.s : undefined}
      data-edge={bandShown ? display.edge : undefined}
      data-where={where === "home" ? "home" : "page"}
    >
      {bandShown && <Backdrop s={display.s} home={where === "home"} />}
      <TitleBar
        api={api}
        onShare={usable && !guideShowing ? runShare : null}
        onSkip={guideShowing ? finishGuide : null}
      />
      <main class={`body page-${where}`} key={where}>
        {where === "home" ? (
          <HomeScreen
            api={api}
            view={view}
            say={say}
            openAnn={() => setAnnWanted(true)}
            openContacts={() => setContacts({ purpose: "renew" })}
            openConsult={() => setContacts({ purpose: "consult" })}
            addId={() => setNav({ tab: "account", sub: "add" })}
            deferConsent={coachShowing}
          />
        ) : (
          <section class="card placeholder" aria-hidden="true" />
        )}
      </main>
      {!first && !guideShowing && <Dock tab={nav.tab} setTab={go} dot={view.update.phase === "ready"} />}
      {annWanted && view.announcements.length > 0 && (
        <AnnouncementsSheet
          items={view.announcements}
          past={view.announcements_expired}
          openUrl={openUrl}
          close={closeAnn}
        />
      )}
      <div class={toast ? "toast on" : "toast"} role="status">
        {toast}
      </div>
    </div>
  );
}

function Loading({ api }: { api: Api }) {
  return (
    <div class="app">
      <TitleBar api={api} />
      <main class="body skeleton" aria-busy="true">
        <div class="sk sk-ann" />
        <div class="sk sk-orb" />
        <div class="sk sk-line" />
        <div class="sk sk-card" />
      </main>
    </div>
  );
}

function StartFailed({ api }: { api: Api }) {
  return (
    <div class="app">
      <TitleBar api={api} />
      <main class="body">
        <FailureStage title="澜栈启动失败" line="界面未能读取连接状态" />
        <div class="btns one">
          <button type="button" class="btn pri" onClick={() => location.reload()}>
            重新加载
          </button>
        </div>
      </main>
    </div>
  );
}
