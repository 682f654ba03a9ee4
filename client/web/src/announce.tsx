import type { AnnouncementRow, Level } from "./view";
import { Icon } from "./widgets";

// Announcement texts come from the service: they are always set as text.

const BAR_ICON: Record<Level, string> = { info: "megaphone", warn: "alert", important: "alert" };

export function LevelPill({ level }: { level: Level }) {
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
