import { useEffect, useRef, useState } from "preact/hooks";
import type { Api } from "./api";
import { hashWord } from "./nav";
import { errorText } from "./text";
import { CHECK_PHASES, updateSheetModel, versionLine, type UpdateAction } from "./update";
import type { ShowcaseCard, UpdateView, View } from "./view";
import { LinkRow, RowLead } from "./rows";
import { Icon, PageTitle, Sheet, SheetHead, Toggle } from "./widgets";
import mobilePicture from "./assets/showcase/tovan-mobile.png";
import teamPicture from "./assets/showcase/tovan-team.png";

type Say = (text: string) => void;

interface SettingsProps {
  api: Api;
  view: View;
  say: Say;
  open: (sub: "more" | "guide") => void;
  openContacts: () => void;
}

export function SettingsScreen({ api, view, say, open, openContacts }: SettingsProps) {
  const u = view.update;
  const [sheet, setSheet] = useState(() => hashWord().startsWith("update-"));
  const [asked, setAsked] = useState(false);
  useEffect(() => {
    if (u.phase !== "idle") setAsked(false);
  }, [u.phase]);

  const check = () => {
    setAsked(true);
    api.checkUpdate().catch((e) => {
      setAsked(false);
      say(errorText(e));
    });
  };
  const site = (page?: string) => {
    api.openSite(page).catch((e) => say(errorText(e)));
  };
  const setAutostart = (on: boolean) =>
    api.setAutostart(on).then(
      () => say(on ? "已开启开机启动" : "已关闭开机启动"),
      (e) => say(errorText(e)),
    );
  const line = versionLine(u);
  const offers = view.showcase.length;

  return (
    <>
      <PageTitle title="设置" />
      <div class="sec">帮助与服务</div>
      <section class="card list" data-coach="help">
        <LinkRow icon="headset" title="联系团队" sub="WhatsApp · 邮箱" onClick={openContacts} />
        <LinkRow
          icon="grid"
          title="更多服务"
          sub="团队的其他业务"
          count={offers > 0 ? offers : undefined}
          onClick={() => open("more")}
        />
        <LinkRow icon="book" title="使用指南" onClick={() => open("guide")} />
      </section>
      <div class="sec">常规</div>
      <section class="card list">
        <div class="row">
          <RowLead icon="monitor" title="开机启动" sub="后台启动并自动连接" />
          <Toggle on={view.autostart} label="开机启动（后台启动并自动连接）" onChange={setAutostart} />
        </div>
      </section>
      <div class="sec">更新</div>
      <section class="card list" data-coach="update">
        <div class="row">
          <span class="ic">
            <Icon name="sync" />
          </span>
          <span class="tx">
            <b>当前版本 {u.current}</b>
            {line && <small>{line}</small>}
          </span>
          {u.phase === "ready" && <span class="dot-new" aria-label="有新版本" />}
          <button
            type="button"
            class="ver-btn"
            onClick={() => {
              setSheet(true);
              if (CHECK_PHASES.includes(u.phase)) check();
            }}
          >
            检查更新
          </button>
        </div>
      </section>
      <div class="sec">关于</div>
      <section class="card list">
        <LinkRow icon="globe" title="澜栈官网" sub="下载、使用帮助与公告" end="external" onClick={() => site()} />
        <LinkRow icon="info" title="使用规则" sub="允许与禁止的用途" end="external" onClick={() => site("terms")} />
      </section>
      <p class="tagline">
        跨境办公，<span class="tagline-grad">一键就好</span>
      </p>
      <p class="settings-foot">
        澜栈 {u.current}
        <span aria-hidden="true"> · </span>
        <button type="button" class="muted-link" onClick={() => site("licenses")}>
          开源许可
        </button>
      </p>
      {sheet && (
        <UpdateSheet api={api} u={u} asked={asked} check={check} close={() => setSheet(false)} say={say} />
      )}
    </>
  );
}

interface UpdateSheetProps {
  api: Api;
  u: UpdateView;
  asked: boolean;
  check: () => void;
  close: () => void;
  say: Say;
}

export function UpdateSheet({ api, u, asked, check, close, say }: UpdateSheetProps) {
  const [installing, setInstalling] = useState(false);
  const installingRef = useRef(false);
  const install = () => {
    if (installingRef.current) return;
    installingRef.current = true;
    setInstalling(true);
    api
      .installUpdate()
      .catch((e) => say(errorText(e)))
      .finally(() => {
        installingRef.current = false;
        setInstalling(false);
      });
  };
  const run: Record<UpdateAction, () => void> = {
    close,
    check,
    install,
    site: () => {
      api.openSite().catch((e) => say(errorText(e)));
    },
  };
  const m = updateSheetModel(u, asked);
  return (
    <Sheet label="检查更新" close={close}>
      <SheetHead title={m.title} icon="sync" close={close} />
      {m.progress && (
        <>
          <div class="upd-progress">
            <span>正在下载</span>
            <span>{u.percent}%</span>
          </div>
          <div class="meter" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={u.percent}>
            <i style={{ width: `${Math.max(u.percent, 2)}%` }} />
          </div>
        </>
      )}
      {m.notes.map((n) => (
        <p class="note" key={n}>
          {n}
        </p>
      ))}
      {m.warn && <p class="note warn-note">{m.warn}</p>}
      {m.buttons.length > 0 && (
        <div class={m.buttons.length === 1 ? "btns one" : "btns"}>
          {m.buttons.map((b) => (
            <button
              type="button"
              key={b.label}
              class={b.pri ? "btn pri" : "btn"}
              disabled={b.action === "install" && (installing || u.busy)}
              onClick={run[b.action]}
            >
              {b.label}
            </button>
          ))}
        </div>
      )}
    </Sheet>
  );
}

// Pictures that ship with the page for offers the service lists without one.
const BUILTIN_PICTURES: Record<string, string> = {
  "tovan-mobile": mobilePicture,
  "tovan-team": teamPicture,
};

// Only an embedded picture is drawn: an address would make the page fetch
// from wherever the service's list points.
export const pictureOf = (item: ShowcaseCard): string | null =>
  (item.icon?.startsWith("data:image/") ? item.icon : null) ?? BUILTIN_PICTURES[item.id] ?? null;

export function ShowcaseIcon({ item }: { item: ShowcaseCard }) {
  const [failed, setFailed] = useState(false);
  const src = pictureOf(item);
  if (src && !failed)
    return <img class="sc-icon" src={src} alt="" draggable={false} onError={() => setFailed(true)} />;
  const first = [...item.name][0] ?? "";
  return <span class="sc-icon mono-ic">{first}</span>;
}

interface MoreProps {
  api: Api;
  items: ShowcaseCard[];
  say: Say;
  back: () => void;
  contact: (card: ShowcaseCard) => void;
}

export function MorePage({ api, items, say, back, contact }: MoreProps) {
  const act = (card: ShowcaseCard) => {
    if (card.action === "url") api.openShowcase(card.id).catch((e) => say(errorText(e)));
    else contact(card);
  };
  const empty = items.length === 0;
  return (
    <>
      <PageTitle title="更多服务" back={back} />
      {empty && (
        <section class="card empty-state">
          <span class="empty-ic" aria-hidden="true">
            <Icon name="grid" />
          </span>
          <b>敬请期待</b>
          <p>团队的其他服务将在这里展示</p>
        </section>
      )}
      <section class={empty ? "card list showcase hidden" : "card list showcase"}>
        {items.map((card) => (
          <div class="sc-item" key={card.id}>
            <ShowcaseIcon item={card} />
            <div class="sc-body">
              <b>{card.name}</b>
              {card.tagline && <p>{card.tagline}</p>}
              {card.tags.length > 0 && (
                <div class="sc-tags">
                  {card.tags.map((t, i) => (
                    <span key={i}>{t}</span>
                  ))}
                </div>
              )}
              <button type="button" class="text-btn sc-act" onClick={() => act(card)}>
                {card.label}
                <Icon name={card.action === "url" ? "external" : "chev"} />
              </button>
            </div>
          </div>
        ))}
      </section>
      {!empty && <p class="foot-note">内容来自澜栈官网 · 无跟踪</p>}
    </>
  );
}
