import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import type { Api } from "./api";
import { DEMO_EMAIL, DEMO_MASKED } from "./demo";
import { LOGO } from "./icons";
import { hashWord } from "./nav";
import { CONTACT_TEAM, daysLeft, errorText, formatDate, formatSize } from "./text";
import { StatusPill } from "./account";
import { lazy } from "./lazy";
import "./firstrun.css";
import type { SubPreview } from "./view";
import { Icon, PageTitle, Sheet, SheetHead, useBusy } from "./widgets";

const TrialSheet = lazy(() => import("./trial").then((m) => m.TrialSheet));
const FindIdSheet = lazy(() => import("./findid").then((m) => m.FindIdSheet));
const NoMailSheet = lazy(() => import("./findid").then((m) => m.NoMailSheet));

const focusImport = () =>
  setTimeout(() => document.querySelector<HTMLInputElement>(".import input")?.focus(), 60);

// "剩余用量" of a preview: the amount, "—" when unreadable, else no limit.
const remainingText = (p: SubPreview) =>
  p.remaining != null ? formatSize(p.remaining) : p.quota_unknown ? "—" : "不限";

export function expiryText(p: Pick<SubPreview, "expire" | "server_now" | "expire_unknown">): string {
  if (p.expire_unknown) return "—";
  if (p.expire === 0) return "长期有效";
  const date = formatDate(p.expire);
  return p.expire > p.server_now
    ? `${date} · 剩余 ${daysLeft(p.expire, p.server_now)} 天`
    : `${date} · 已过 ${daysLeft(p.server_now, p.expire)} 天`;
}

export interface FactRow {
  label: string;
  value: string;
  bad: boolean;
}

// The rows of the preview card's facts block after its status row.
export function previewRows(p: SubPreview): FactRow[] {
  const rows: FactRow[] = [];
  const remaining = { label: "剩余用量", value: remainingText(p), bad: false };
  if (p.status === "ok") rows.push(remaining);
  if (p.status === "traffic_used_up")
    rows.push({ label: "已用", value: `${formatSize(p.used ?? 0)} / ${formatSize(p.total ?? 0)}`, bad: true });
  rows.push({ label: "有效期至", value: expiryText(p), bad: p.status === "expired" });
  if (p.status === "expired") rows.push(remaining);
  return rows;
}

export type CardKind = "active" | "switch" | "locked-saved" | "import" | "keep";

export interface CardFace {
  kind: CardKind;
  title: string;
  note: string;
}

export function previewFace(p: SubPreview, first: boolean): CardFace {
  const here = first ? "" : "，当前连接不变";
  if (p.saved && p.active) return { kind: "active", title: "该服务 ID 已保存", note: "正在使用此服务 ID，无需重新导入" };
  if (p.saved && p.status === "ok")
    return { kind: "switch", title: "该服务 ID 已保存", note: "切换到此服务 ID，连接会短暂中断" };
  if (p.saved)
    return {
      kind: "locked-saved",
      title: "该服务 ID 已保存",
      note: "此服务 ID 暂时无法连接，联系团队续用后自动恢复，当前连接不变",
    };
  if (p.status === "ok")
    return {
      kind: "import",
      title: `导入服务 ID ${p.masked}？`,
      note: first ? "导入后开始连接" : "导入后切换到此服务 ID，连接会短暂中断",
    };
  if (p.status === "expired")
    return {
      kind: "keep",
      title: `服务 ID ${p.masked} 有效期已结束`,
      note: `此服务 ID 无法连接，联系团队续用后自动恢复${here}`,
    };
  return {
    kind: "keep",
    title: `服务 ID ${p.masked} 用量已用完`,
    note: `用量用完无法连接，联系团队续用或重置后自动恢复${here}`,
  };
}

interface CardProps {
  api: Api;
  input: string;
  p: SubPreview;
  first: boolean;
  say: (text: string) => void;
  close: () => void;
  done: () => void;
  openContacts: () => void;
}

export function PreviewCard({ api, input, p, first, say, close, done, openContacts }: CardProps) {
  const { busy: saving, begin, end } = useBusy();
  const face = previewFace(p, first);
  const usable = p.status === "ok";

  const save = (activate: boolean, success: string) => {
    if (!begin()) return;
    api.importSub(__DEMO__ && !input ? `mock-${p.status}` : input, activate).then(
      () => {
        say(success);
        done();
      },
      (e) => {
        say(errorText(e));
        end();
      },
    );
  };
  const contact = () => {
    close();
    openContacts();
  };

  let buttons;
  if (face.kind === "active")
    buttons = (
      <div class="btns one">
        <button type="button" class="btn pri" onClick={done}>
          关闭
        </button>
      </div>
    );
  else if (face.kind === "switch" || face.kind === "import") {
    const label =
      face.kind === "switch" ? "切换到此服务 ID" : saving ? "正在导入" : first ? "导入并连接" : "导入并切换";
    const success = face.kind === "switch" ? "已切换" : first ? "已导入" : "已导入并切换";
    buttons = (
      <div class="btns">
        <button type="button" class="btn" onClick={close}>
          取消
        </button>
        <button type="button" class="btn pri" disabled={saving} onClick={() => save(true, success)}>
          {label}
        </button>
      </div>
    );
  } else
    buttons = (
      <div class="btns">
        {face.kind === "locked-saved" ? (
          <button type="button" class="btn" onClick={close}>
            关闭
          </button>
        ) : (
          <button type="button" class="btn" disabled={saving} onClick={() => save(false, "已保存")}>
            仍然保存
          </button>
        )}
        <button type="button" class="btn pri" onClick={contact}>
          {CONTACT_TEAM}
        </button>
      </div>
    );

  return (
    <Sheet label={face.title} close={close}>
      <SheetHead title={face.title} icon={usable ? "key" : "alert"} tone={usable ? "ok" : "warn"} close={close} />
      <div class="facts">
        <div>
          <span>状态</span>
          <b>
            <StatusPill status={p.status} />
          </b>
        </div>
        {previewRows(p).map((r) => (
          <div key={r.label}>
            <span>{r.label}</span>
            <b class={r.bad ? "bad" : undefined}>{r.value}</b>
          </div>
        ))}
      </div>
      <p class="note">{face.note}</p>
      {buttons}
    </Sheet>
  );
}

interface FormProps {
  api: Api;
  say: (text: string) => void;
  done?: () => void;
  first: boolean;
  openContacts: () => void;
}

export function ImportForm({ api, say, done, first, openContacts }: FormProps) {
  const [text, setText] = useState("");
  const [error, setError] = useState<string | null>(null);
  const { busy, begin, end } = useBusy();
  const [preview, setPreview] = useState<SubPreview | null>(null);
  const input = useRef<HTMLInputElement>(null);

  // Before any sheet that opens with the page takes the focus.
  useLayoutEffect(() => input.current?.focus({ preventScroll: true }), []);
  useEffect(() => {
    if (!__DEMO__) return;
    const deep = /^import-(\w+)/.exec(hashWord());
    if (deep) api.previewSub(`mock-${deep[1]}`).then(setPreview, () => {});
  }, []);

  const submit = (e: Event) => {
    e.preventDefault();
    if (!text.trim() || !begin()) return;
    setError(null);
    api
      .previewSub(text)
      .then(setPreview, (err) => {
        setError(errorText(err));
        document.querySelector<HTMLInputElement>(".import input")?.focus();
      })
      .finally(end);
  };

  return (
    <form class="import" onSubmit={submit}>
      <label class={error ? "field bad" : "field"}>
        <Icon name="key" />
        {/* Masked by style, not type=password, so no password manager offers to keep the ID. */}
        <input
          ref={input}
          class="secret"
          type="text"
          autocomplete="off"
          autocapitalize="off"
          spellcheck={false}
          data-1p-ignore=""
          data-lpignore="true"
          placeholder="服务 ID"
          aria-label="服务 ID"
          value={text}
          onInput={(e) => setText(e.currentTarget.value)}
        />
      </label>
      <p class="err" aria-live="polite">
        {error}
      </p>
      <button type="submit" class="btn pri wide" disabled={busy || !text.trim()}>
        {busy ? "正在验证" : "下一步"}
      </button>
      {preview && (
        <PreviewCard
          api={api}
          input={text}
          p={preview}
          first={first}
          say={say}
          close={() => setPreview(null)}
          done={() => {
            setPreview(null);
            setText("");
            done?.();
          }}
          openContacts={openContacts}
        />
      )}
    </form>
  );
}

interface Mailed {
  email: string;
  masked: string;
  at: number;
  sent: boolean;
}

type FirstSheet = "trial" | "find" | "nomail" | null;

function initialSheet(hash: string): FirstSheet {
  if (hash.startsWith("trial-find")) return "find";
  if (hash.startsWith("trial-nomail")) return "nomail";
  if (hash.startsWith("trial") && !hash.startsWith("trial-done") && !hash.startsWith("trial-open")) return "trial";
  return null;
}

interface FirstProps {
  api: Api;
  say: (text: string) => void;
  openContacts: () => void;
}

export function FirstRunScreen({ api, say, openContacts }: FirstProps) {
  const [sheet, setSheet] = useState<FirstSheet>(() => initialSheet(hashWord()));
  const [mailed, setMailed] = useState<Mailed | null>(() => {
    const h = hashWord();
    return h.startsWith("trial-done") || h.startsWith("trial-nomail")
      ? { email: DEMO_EMAIL, masked: DEMO_MASKED, at: Date.now(), sent: true }
      : null;
  });
  const close = () => setSheet(null);
  const mailedDone = (email: string, masked: string, sent: boolean) => {
    setSheet(null);
    setMailed({ email, masked, at: Date.now(), sent });
    focusImport();
  };

  return (
    <>
      <div class="intro">
        <img class="brand-mark big" src={LOGO} alt="" aria-hidden="true" draggable={false} />
        <h1>输入服务 ID</h1>
        <p>服务 ID 由团队提供</p>
      </div>
      {mailed && (
        <div class="trial-mailed" role="status">
          <Icon name="mail" />
          <p>
            {mailed.sent ? "服务 ID 已发到 " : "服务 ID 正在发往 "}
            <b>{mailed.masked}</b>
            {mailed.sent
              ? "，请到邮箱复制后粘贴到这里"
              : "，几分钟内送达，请到邮箱复制后粘贴到这里"}
            <button type="button" class="text-btn" onClick={() => setSheet("nomail")}>
              没收到？
            </button>
          </p>
        </div>
      )}
      <section class="card pad">
        <ImportForm api={api} say={say} first openContacts={openContacts} />
        <button type="button" class="text-btn find-id" onClick={() => setSheet("find")}>
          找回服务 ID
        </button>
      </section>
      {!mailed && (
        <button type="button" class="trial-entry" onClick={() => setSheet("trial")}>
          <span class="wi">
            <Icon name="sparkle" />
          </span>
          <span class="tx">
            <b>没有服务 ID？免费试用 7 天</b>
            <small>1 GB 用量，用邮箱领取，不用付款</small>
          </span>
          <Icon name="chev" />
        </button>
      )}
      <button type="button" class="link-btn" onClick={openContacts}>
        没有服务 ID：联系团队
      </button>
      {sheet === "trial" && <TrialSheet api={api} close={close} done={mailedDone} openContacts={openContacts} />}
      {sheet === "find" && (
        <FindIdSheet api={api} email={mailed?.email ?? ""} close={close} done={mailedDone} say={say} />
      )}
      {sheet === "nomail" && mailed && (
        <NoMailSheet masked={mailed.masked} since={mailed.at} close={close} resend={() => setSheet("find")} />
      )}
    </>
  );
}

interface AddProps {
  api: Api;
  say: (text: string) => void;
  back: () => void;
  openContacts: () => void;
}

export function AddIdPage({ api, say, back, openContacts }: AddProps) {
  const [finding, setFinding] = useState(false);
  return (
    <>
      <PageTitle title="添加服务 ID" back={back} />
      <p class="page-note">只能导入澜栈的服务 ID</p>
      <section class="card pad">
        <ImportForm api={api} say={say} done={back} first={false} openContacts={openContacts} />
        <button type="button" class="text-btn find-id" onClick={() => setFinding(true)}>
          找回服务 ID
        </button>
      </section>
      {finding && (
        <FindIdSheet
          api={api}
          email=""
          close={() => setFinding(false)}
          done={(_email, masked) => {
            setFinding(false);
            say(`服务 ID 已发到 ${masked}`);
            focusImport();
          }}
          say={say}
        />
      )}
    </>
  );
}
