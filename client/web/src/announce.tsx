import type { AnnouncementRow, Level } from "./view";
import { Icon, Sheet, SheetHead } from "./widgets";

// Announcement texts come from the service: they are always set as text.

const BAR_ICON: Record<Level, string> = { info: "megaphone", warn: "alert", important: "alert" };

function LevelPill({ level }: { level: Level }) {
  if (level === "warn") return <span class="pill warn">注意</span>;
  if (level === "important") return <span class="pill bad">重要</span>;
  return null;
}

interface BarProps {
  ann: AnnouncementRow;
  unread: boolean;
  open: () => void;
}

export function AnnouncementBar({ ann, unread, open }: BarProps) {
  const cls = `ann lv-${ann.level}${unread ? "" : " read"}`;
  return (
    <button type="button" class={cls} aria-label={`公告：${ann.text}`} onClick={open}>
      <span class="ann-ic">
        <Icon name={BAR_ICON[ann.level] ?? "megaphone"} />
      </span>
      <span class="t">
        <p>{ann.text}</p>
        <small>{ann.date ? `公告 · ${ann.date}` : "公告"}</small>
      </span>
      {unread && <span class="dot" role="img" aria-label="新公告" />}
      <Icon name="chev" />
    </button>
  );
}

interface SheetProps {
  items: AnnouncementRow[];
  past: AnnouncementRow[];
  openUrl: (id: string) => void;
  close: () => void;
}

export function AnnouncementsSheet({ items, past, openUrl, close }: SheetProps) {
  return (
    <Sheet label="公告" close={close}>
      <SheetHead title="公告" icon="megaphone" close={close} />
      <div class="ann-list">
        {items.map((a) => (
          <div key={a.id} class={`ann-detail lv-${a.level}`}>
            <div class="ann-meta">
              {a.date && <time>{a.date}</time>}
              <LevelPill level={a.level} />
            </div>
            <p>{a.text}</p>
            {a.has_url && (
              <button type="button" class="text-btn ann-more" onClick={() => openUrl(a.id)}>
                查看详情
                <Icon name="external" />
              </button>
            )}
          </div>
        ))}
        {past.length > 0 && <h3 class="ann-past-h">已过期</h3>}
        {past.map((a) => (
          <div key={a.id} class="ann-detail past">
            <div class="ann-meta">{a.date && <time>{a.date}</time>}</div>
            <p>{a.text}</p>
          </div>
        ))}
      </div>
      <div class="btns one">
        <button type="button" class="btn pri" onClick={close}>
          关闭
        </button>
      </div>
    </Sheet>
  );
}
