// Fixed texts and formatters shared by several screens.

export const CONTACT_TEAM = "联系团队";
export const MORE_SERVICES = "更多服务";
export const GENERIC_ERROR = "操作失败。稍后重试，或联系团队";
export const COPY_FAILED = "复制失败：剪贴板不可用";

// Only the application's own Chinese messages reach the user: never a system
// error, a network address or a file path.
export function errorText(error: unknown): string {
  const message =
    typeof error === "string" ? error : error instanceof Error ? error.message : "";
  const chinese = /[\u4e00-\u9fff]/.test(message);
  const leaky = /os error|http|[\\/]/i.test(message);
  return chinese && !leaky ? message : GENERIC_ERROR;
}

// Copies `text`; a text still on its way is written once it comes. The
// write starts at once: WebKit lets a page write the clipboard only while
// it handles the user's click, and a text that first travels to the
// application and back would come too late. A deferred text never enters
// the document, so the copy command cannot serve it.
export async function copyText(text: string | Promise<string>): Promise<void> {
  if (typeof ClipboardItem === "function" && navigator.clipboard?.write) {
    const blob = Promise.resolve(text).then((t) => new Blob([t], { type: "text/plain" }));
    blob.catch(() => {}); // a failed text fails the write, which is awaited
    try {
      await navigator.clipboard.write([new ClipboardItem({ "text/plain": blob })]);
      return;
    } catch {
      // the web view may refuse a clipboard item; try the plain ways
    }
  }
  if (typeof text !== "string") return navigator.clipboard.writeText(await text);
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // the web view may refuse the clipboard; fall back to the copy command
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.cssText = "position:fixed;left:-9999px;top:0;opacity:0";
  document.body.appendChild(area);
  area.select();
  let ok = false;
  try {
    ok = document.execCommand("copy");
  } finally {
    area.remove();
  }
  if (!ok) throw new Error("copy failed");
}

const GB = 1024 ** 3;
const MB = 1024 ** 2;

export function formatSize(bytes: number): string {
  if (bytes >= GB) return `${(Math.round((bytes / GB) * 10) / 10).toFixed(1)} GB`;
  return `${Math.round(bytes / MB)} MB`;
}

const two = (n: number) => String(n).padStart(2, "0");

export function formatDate(seconds: number): string {
  const d = new Date(seconds * 1000);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

export function formatDateTime(seconds: number): string {
  const d = new Date(seconds * 1000);
  return `${formatDate(seconds)} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

export function daysLeft(until: number, now: number): number {
  return Math.max(0, Math.ceil((until - now) / 86400));
}

export function formatElapsed(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = two(s % 60);
  return h > 0 ? `${h}:${two(m)}:${sec}` : `${m}:${sec}`;
}
