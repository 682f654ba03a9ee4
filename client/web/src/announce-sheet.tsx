import { LevelPill } from "./announce";
import type { AnnouncementRow } from "./view";
import { Icon, Sheet, SheetHead } from "./widgets";
import "./announce-sheet.css";

// Announcement texts come from the service: they are always set as text.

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
