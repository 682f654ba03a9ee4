import type { ComponentChildren } from "preact";
import { Icon } from "./widgets";

// The start of a list row: an icon tile, a bold title and a small line.
export function RowLead({ icon, title, sub }: { icon: string; title: string; sub?: string }) {
  return (
    <>
      <span class="ic">
        <Icon name={icon} />
      </span>
      <span class="tx">
        <b>{title}</b>
        {sub && <small>{sub}</small>}
      </span>
    </>
  );
}

interface LinkRowProps {
  icon: string;
  title: string;
  sub?: string;
  count?: number;
  end?: string;
  onClick: () => void;
  children?: ComponentChildren;
}

// A whole-row button; `children` stand in for the icon tile and texts.
export function LinkRow({ icon, title, sub, count, end = "chev", onClick, children }: LinkRowProps) {
  return (
    <button type="button" class="row row-main" onClick={onClick}>
      {children ?? <RowLead icon={icon} title={title} sub={sub} />}
      {count !== undefined && <span class="count">{count}</span>}
      <span class="end">
        <Icon name={end} />
      </span>
    </button>
  );
}
