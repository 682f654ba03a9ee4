import { useState } from "preact/hooks";
import type { Api } from "./api";
import { copySubId } from "./share";
import { CONTACT_TEAM, daysLeft, errorText, formatDate, formatSize, GENERIC_ERROR } from "./text";
import type { SavedRow, SubStatus, View } from "./view";
import { Icon, PageTitle, Sheet, SheetHead, useBusy } from "./widgets";

export const subStatusTable: Record<SubStatus, { cls: string; label: string }> = {
  ok: { cls: "ok", label: "有效" },
  expired: { cls: "bad", label: "有效期已结束" },
  traffic_used_up: { cls: "warn", label: "用量已用完" },
};

export function StatusPill({ status }: { status: SubStatus }) {
  const s = subStatusTable[status] ?? { cls: "mut", label: "—" };
  return <span class={`pill ${s.cls}`}>{s.label}</span>;
}

const MAX_IDS = 10;

export interface QuotaFigures {
  pill: SubStatus;
  share: number | null;
  low: boolean;
  amount: [string, string] | null;
  bar: number;
  days: number;
}

export function quotaFigures(v: View): QuotaFigures | null {
  const s = v.sub;
  if (!s) return null;
  const kind = v.status.kind;
  const pill: SubStatus = kind.kind === "locked" ? kind.reason : "ok";
  const share = s.total && !s.quota_unknown ? Math.min(100, ((s.remaining ?? 0) / s.total) * 100) : null;
  const low = s.total != null && s.remaining != null && s.remaining / s.total < 0.1;
  const amount = s.remaining != null ? (formatSize(s.remaining).split(" ") as [string, string]) : null;
  const bar = share === null ? 0 : share > 0 ? Math.max(2, share) : 0;
  return { pill, share, low, amount, bar, days: daysLeft(s.expire, s.server_now) };
}

export function QuotaCard({ view }: { view: View }) {
  const f = quotaFigures(view);
  const s = view.sub;
  if (!f || !s) return null;
  return (
    <section class="card quota" data-coach="usage">
      <div class="q-top">
        <span class="label">剩余用量</span>
        <StatusPill status={f.pill} />
      </div>
      <div class="big">
        {f.amount ? (
          <>
            <strong class={f.low ? "warn" : undefined}>{f.amount[0]}</strong>
            <em>{f.amount[1]}</em>
            {s.total != null && <span>/ {formatSize(s.total)}</span>}
          </>
        ) : (
          <strong>{s.quota_unknown ? "—" : "不限"}</strong>
        )}
      </div>
      {f.share !== null && (
        <div class="meter" role="img" aria-label={`剩余 ${Math.round(f.share)}%`}>
          <i class={f.low ? "warn" : undefined} style={{ width: `${f.bar}%` }} />
        </div>
      )}
      <div class="q-foot">
        {s.expire_unknown ? (
          <span>
            <span class="label">有效期至 </span>
            <b>—</b>
          </span>
        ) : s.expire !== 0 ? (
          <>
            <span>
              <span class="label">有效期至 </span>
              <b>{formatDate(s.expire)}</b>
            </span>
            <span>
              <span class="label">剩余 </span>
              <b>{f.days} 天</b>
            </span>
          </>
        ) : (
          <span>
            <span class="label">有效期 </span>
            <b>长期有效</b>
          </span>
        )}
      </div>
    </section>
  );
}

export function rowLine(r: SavedRow): string {
  if (r.active) return "当前使用";
  return r.expire !== 0 ? `有效期至 ${formatDate(r.expire)}` : "未使用";
}

const lockedRow = (r: SavedRow) => r.status === "expired" || r.status === "traffic_used_up";

export function sheetNote(r: SavedRow, confirming: boolean): string {
  if (confirming) return "移除后需要重新输入服务 ID 才能再次使用";
  if (r.active) return "正在使用此服务 ID";
  if (lockedRow(r)) return "此服务 ID 暂时无法连接，联系团队续用后自动恢复";
  return "切换到此服务 ID，连接会短暂中断";
}

export function sheetFacts(r: SavedRow): { remaining: string; expire: string } {
  const known = r.status !== null;
  return {
    remaining: r.remaining != null ? formatSize(r.remaining) : known && !r.quota_unknown ? "不限" : "—",
    expire: r.expire !== 0 ? formatDate(r.expire) : known ? "长期有效" : "—",
  };
}

// The row the sheet was opened on, as the current list has it: the list may
// have changed underneath, and an index alone could then name another ID.
export function currentRow(saved: SavedRow[], chosen: SavedRow): SavedRow | null {
  const same = saved.find((r) => r.index === chosen.index && r.masked === chosen.masked);
  if (same) return same;
  const byMask = saved.filter((r) => r.masked === chosen.masked);
  return byMask.length === 1 ? byMask[0] : null;
}

interface SheetProps {
  api: Api;
  sub: SavedRow;
  saved: SavedRow[];
  say: (text: string) => void;
  openShare: () => void;
  openContacts: () => void;
  close: () => void;
}

export function SavedIdSheet({ api, sub, saved, say, openShare, openContacts, close }: SheetProps) {
  const [confirming, setConfirming] = useState(false);
  const { busy: removing, begin, end } = useBusy();
  const locked = lockedRow(sub);
  const title = `服务 ID ${sub.masked}`;
  const facts = sheetFacts(sub);

  // Nothing is sent when the chosen ID cannot be told apart any more.
  const target = () => {
    const row = currentRow(saved, sub);
    if (!row) {
      say(GENERIC_ERROR);
      close();
    }
    return row;
  };
  const switchTo = () => {
    const row = target();
    if (!row) return;
    api.switchSub(row.index).then(
      () => {
        say("已切换");
        close();
      },
      (e) => say(errorText(e)),
    );
  };
  const remove = () => {
    const row = target();
    if (!row || !begin()) return;
    api.removeSub(row.index).then(
      () => {
        say("已移除");
        close();
      },
      (e) => {
        say(errorText(e));
        end();
      },
    );
  };
  const then = (next: () => void) => () => {
    close();
    next();
  };

  return (
    <Sheet label={title} close={close}>
      <SheetHead title={title} icon={locked ? "alert" : "key"} tone={locked ? "warn" : "ok"} close={close} />
      <div class="facts">
        <div>
          <span>状态</span>
          {sub.active ? (
            <span class="pill ok">当前使用</span>
          ) : sub.status ? (
            <StatusPill status={sub.status} />
          ) : (
            <b>—</b>
          )}
        </div>
        <div>
          <span>剩余用量</span>
          <b>{facts.remaining}</b>
        </div>
        <div>
          <span>有效期至</span>
          <b class={sub.status === "expired" ? "bad" : undefined}>{facts.expire}</b>
        </div>
      </div>
      <p class="note">{sheetNote(sub, confirming)}</p>
      <div class="btns">
        {confirming ? (
          <>
            <button type="button" class="btn" onClick={() => setConfirming(false)}>
              取消
            </button>
            <button type="button" class="btn danger" disabled={removing} onClick={remove}>
              确认移除
            </button>
          </>
        ) : (
          <>
            <button type="button" class="btn" onClick={() => setConfirming(true)}>
              移除
            </button>
            {sub.active ? (
              <button type="button" class="btn pri" onClick={then(openShare)}>
                在手机上使用
              </button>
            ) : locked ? (
              <button type="button" class="btn pri" onClick={then(openContacts)}>
                {CONTACT_TEAM}
              </button>
            ) : (
              <button type="button" class="btn pri" onClick={switchTo}>
                切换到此服务 ID
              </button>
            )}
          </>
        )}
      </div>
    </Sheet>
  );
}

interface AccountProps {
  api: Api;
  view: View;
  say: (text: string) => void;
  add: () => void;
  openShare: () => void;
  openContacts: () => void;
}

export function AccountScreen({ api, view, say, add, openShare, openContacts }: AccountProps) {
  const [open, setOpen] = useState<SavedRow | null>(null);
  return (
    <>
      <PageTitle title="账户" />
      <QuotaCard view={view} />
      <div class="sec">
        <span>服务 ID</span>
        <button type="button" class="act" disabled={view.saved.length >= MAX_IDS} onClick={add}>
          <Icon name="plus" />
          添加服务 ID
        </button>
      </div>
      <section class="card list">
        {view.saved.map((r) => (
          <div class="row sub-row" key={r.index}>
            <button type="button" class="row-main" aria-label={`服务 ID ${r.masked}`} onClick={() => setOpen(r)}>
              <span class={r.active ? "radio on" : "radio"} aria-hidden="true" />
              <span class="tx">
                <b>服务 ID {r.masked}</b>
                <small>{rowLine(r)}</small>
              </span>
            </button>
            <button
              type="button"
              class="icon-btn copy-id"
              aria-label="复制服务 ID"
              title="复制服务 ID"
              data-coach={r.active ? "copy-id" : undefined}
              onClick={() => void copySubId(api, r.index, say)}
            >
              <Icon name="copy" />
            </button>
            {r.active && view.sub ? (
              <button type="button" class="icon-btn" aria-label="在手机上使用" title="在手机上使用" onClick={openShare}>
                <Icon name="qr" />
              </button>
            ) : (
              r.status && r.status !== "ok" && <StatusPill status={r.status} />
            )}
          </div>
        ))}
      </section>
      {open && (
        <SavedIdSheet
          api={api}
          sub={open}
          saved={view.saved}
          say={say}
          openShare={openShare}
          openContacts={openContacts}
          close={() => setOpen(null)}
        />
      )}
    </>
  );
}
