import { useEffect, useRef, useState } from "preact/hooks";
import type { Api } from "./api";
import { AccountScreen } from "./account";
import type { Purpose } from "./contacts";
import { Dock, FailureStage, TitleBar } from "./frame";
import { Backdrop, HomeScreen, homeState } from "./home";
import { hashWord, initialNav, type Nav, type TabId } from "./nav";
import { onboardingState, startCoach } from "./onboarding";
import { BuiltinRulesPage, RulesScreen } from "./rules-screen";
import { MorePage, SettingsScreen } from "./settings";
import { ShareSheet } from "./share";
import { errorText } from "./text";
import { Toast } from "./widgets";
import { lazy } from "./lazy";
import type { ShareRecord, ShowcaseCard, UpdatePhase, View } from "./view";

interface ContactsRequest {
  purpose: Purpose;
  showcase?: ShowcaseCard;
}

const TOAST_MS = 2200;

const ConsentScreen = lazy(() => import("./consent").then((m) => m.ConsentScreen));
const WelcomeSlides = lazy(() => import("./welcome").then((m) => m.WelcomeSlides));
const GuideList = lazy(() => import("./guide").then((m) => m.GuideList));
const GuidePage = lazy(() => import("./guide").then((m) => m.GuidePage));
const FirstRunScreen = lazy(() => import("./firstrun").then((m) => m.FirstRunScreen));
const AddIdPage = lazy(() => import("./firstrun").then((m) => m.AddIdPage));
const ContactsSheet = lazy(() => import("./contacts").then((m) => m.ContactsSheet));
const AnnouncementsSheet = lazy(() => import("./announce-sheet").then((m) => m.AnnouncementsSheet));
const CoachMarks = lazy(() => import("./coach").then((m) => m.CoachMarks));
const TipBubble = lazy(() => import("./coach").then((m) => m.TipBubble));

export function App({ api }: { api: Api }) {
  const hash = useRef(hashWord()).current;
  const [view, setView] = useState<View | null>(null);
  const [failed, setFailed] = useState(false);
  const [nav, setNav] = useState<Nav>(() => initialNav(hash));
  const [toast, setToast] = useState<string | null>(null);
  const toastTimer = useRef<ReturnType<typeof setTimeout>>();
  const [share, setShare] = useState<ShareRecord | null>(null);
  const [annWanted, setAnnWanted] = useState(() => hash.startsWith("announce") || hash.startsWith("ann-list"));
  const [contacts, setContacts] = useState<ContactsRequest | null>(() =>
    hash.startsWith("contacts") ? { purpose: "renew" } : null,
  );
  const [dismissed, setDismissed] = useState<Set<string>>(() => new Set());
  const [coachStep, setCoachStep] = useState(() => startCoach(hash));
  const [coachReplay, setCoachReplay] = useState(false);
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
  // The consent screen shows the toast too, so that a notice cleared while it
  // is up has been seen.
  if (view.consent_needed) return <ConsentScreen api={api} toast={toast} />;

  const dismiss = (key: string) => setDismissed((d) => new Set(d).add(key));
  const first = view.saved.length === 0;
  const { guideShowing, coachShowing, tip } = onboardingState(view, nav, dismissed, coachReplay);
  const locked = view.status.kind.kind === "locked";
  const usable = !first && !locked && view.sub !== null;
  const where = guideShowing ? "welcome" : first ? "first" : nav.sub ?? nav.tab;
  const bandShown = !guideShowing && !first;
  const display = homeState(view);

  const go = (tab: TabId) => setNav({ tab, sub: null });
  const setSub = (sub: string | null) => setNav((n) => ({ tab: n.tab, sub }));
  const finishGuide = () => {
    dismiss("guide");
    if (first) go("home");
    api.guideDone().catch(() => {});
  };
  const coachDone = () => {
    dismiss("coach");
    setCoachReplay(false);
    go("home");
    api.coachDone().catch(() => {});
  };
  const replayCoach = () => {
    setDismissed((d) => {
      const next = new Set(d);
      next.delete("coach");
      return next;
    });
    setCoachStep(0);
    setCoachReplay(true);
    go("home");
  };
  const replayWelcome = () => {
    setDismissed(new Set());
    setCoachStep(0);
    go("home");
    api.resetOnboarding().catch((e) => say(errorText(e)));
  };
  const tipDone = (id: string, then?: () => void) => {
    dismiss(`tip:${id}`);
    then?.();
    api.tipSeen(id).catch(() => {});
  };
  const consult = () => setContacts({ purpose: "consult" });
  const closeAnn = () => {
    setAnnWanted(false);
    const ids = view.announcements.filter((a) => a.unread).map((a) => a.id);
    if (ids.length) api.readAnnounce(ids).catch(() => {});
  };
  const openUrl = (id: string) => {
    api.openAnnounceUrl(id).catch((e) => say(errorText(e)));
  };
  const renew = () => setContacts({ purpose: "renew" });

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
        {where === "welcome" ? (
          <WelcomeSlides first={first} finish={finishGuide} openContacts={consult} />
        ) : where === "guide" ? (
          <GuideList back={() => setSub(null)} open={(i) => setSub(`guide-${i}`)} replay={replayWelcome} coach={replayCoach} />
        ) : where.startsWith("guide-") ? (
          <GuidePage index={Number(where.slice(6))} back={() => setSub("guide")} openContacts={consult} />
        ) : where === "more" ? (
          <MorePage
            api={api}
            items={view.showcase}
            say={say}
            back={() => setSub(null)}
            contact={(card) => setContacts({ purpose: "consult", showcase: card })}
          />
        ) : where === "builtin" ? (
          <BuiltinRulesPage api={api} view={view} say={say} back={() => setSub(null)} />
        ) : where === "rules" ? (
          <RulesScreen api={api} view={view} say={say} openBuiltin={() => setSub("builtin")} />
        ) : where === "settings" ? (
          <SettingsScreen api={api} view={view} say={say} open={setSub} openContacts={consult} />
        ) : where === "home" ? (
          <HomeScreen
            api={api}
            view={view}
            say={say}
            openAnn={() => setAnnWanted(true)}
            openContacts={renew}
            openConsult={consult}
            addId={() => setNav({ tab: "account", sub: "add" })}
            deferConsent={coachShowing}
          />
        ) : where === "first" ? (
          <FirstRunScreen api={api} say={say} openContacts={consult} />
        ) : where === "add" ? (
          <AddIdPage api={api} say={say} back={() => setSub(null)} openContacts={renew} />
        ) : where === "account" ? (
          <AccountScreen
            api={api}
            view={view}
            say={say}
            add={() => setSub("add")}
            openShare={runShare}
            openContacts={renew}
          />
        ) : (
          <section class="card placeholder" aria-hidden="true" />
        )}
      </main>
      {tip === "qr" && (
        <TipBubble
          at="qr"
          step="1 / 2"
          title="在手机上使用"
          text="手机客户端扫码，导入同一个服务 ID"
          close={() => tipDone("qr")}
          next={() => tipDone("qr", () => go("rules"))}
        />
      )}
      {coachShowing && <CoachMarks step={coachStep} setStep={setCoachStep} close={coachDone} go={go} />}
      {tip === "smart" && (
        <TipBubble
          at="rules"
          step="2 / 2"
          title="智能分流"
          text="国内网站直接连接，其他经澜栈；单个网站可在我的规则中指定"
          close={() => tipDone("smart")}
        />
      )}
      {!first && !guideShowing && <Dock tab={nav.tab} setTab={go} dot={view.update.phase === "ready"} />}
      {annWanted && view.announcements.length > 0 && (
        <AnnouncementsSheet
          items={view.announcements}
          past={view.announcements_expired}
          openUrl={openUrl}
          close={closeAnn}
        />
      )}
      {contacts && (
        <ContactsSheet
          api={api}
          view={view}
          say={say}
          purpose={contacts.purpose}
          showcase={contacts.showcase}
          close={() => setContacts(null)}
        />
      )}
      {share && <ShareSheet api={api} share={share} close={() => setShare(null)} say={say} />}
      <Toast text={toast} />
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
