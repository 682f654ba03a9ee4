import { afterEach, describe, expect, it, vi } from "vitest";
import type { Api } from "../src/api";
import { copySubId } from "../src/share";
import { COPY_FAILED, copyText } from "../src/text";

const ID = "9c4e1b7d2a6f3f9a";

// A web view's clipboard as WebKit keeps it: a write is allowed only while
// the page handles the user's click; a clipboard item's text may come later.
// `items`: whether it has clipboard items; `refuse`: it refuses them;
// `anytime`: writes need no click (a browser without the rule); `api`:
// whether it has the clipboard's script interface at all.
function webView({ items = true, refuse = false, anytime = false, api = true } = {}) {
  let clicking = false;
  const seen = { board: "(empty)", drawn: [] as string[] };
  const allowed = () => {
    if (!clicking && !anytime) throw new DOMException("not allowed", "NotAllowedError");
  };
  class Item {
    constructor(readonly data: Record<string, Promise<Blob | string>>) {}
  }
  const clipboard = {
    async writeText(text: string) {
      allowed();
      seen.board = text;
    },
    async write(list: Item[]) {
      allowed();
      if (refuse) throw new DOMException("no items", "NotAllowedError");
      const data = await list[0].data["text/plain"];
      seen.board = typeof data === "string" ? data : await data.text();
    },
  };
  vi.stubGlobal("navigator", api ? { clipboard } : {});
  vi.stubGlobal("ClipboardItem", items ? Item : undefined);
  // The copy command copies whatever the document holds selected.
  vi.stubGlobal("document", {
    body: { appendChild: () => {} },
    createElement: () => {
      const area = { value: "", style: {}, setAttribute() {}, select() {}, remove() {} };
      return new Proxy(area, {
        set(t, k, v) {
          if (k === "value") seen.drawn.push(v);
          return Reflect.set(t, k, v);
        },
      });
    },
    execCommand: () => {
      allowed();
      seen.board = seen.drawn.at(-1) ?? "";
      return true;
    },
  });
  const click = <T>(handler: () => T): T => {
    clicking = true;
    try {
      return handler();
    } finally {
      clicking = false;
    }
  };
  return { seen, click };
}

// The application answers `copy_sub_id` after a round trip.
const app = (answer: () => Promise<string>) => ({ copySubId: vi.fn(answer) }) as unknown as Api;
const later = <T>(v: T) => new Promise<T>((ok) => setTimeout(() => ok(v), 5));
const refusedLater = (e: string) => new Promise<string>((_, no) => setTimeout(() => no(e), 5));

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("copying a service ID", () => {
  it.each([
    ["WebKit: the answer comes after the click", {}, () => later(ID), ID, "服务 ID 已复制"],
    ["a view without clipboard items that writes at any time", { items: false, anytime: true }, () => later(ID), ID, "服务 ID 已复制"],
    ["a view that refuses items and late writes", { refuse: true }, () => later(ID), "(empty)", COPY_FAILED],
    ["the command fails", {}, () => refusedLater("服务 ID 不存在"), "(empty)", "服务 ID 不存在"],
    ["the command fails with a system text", { items: false }, () => refusedLater("os error 5"), "(empty)", "操作失败。稍后重试，或联系团队"],
  ])("%s", async (_, kind, answer, board, told) => {
    const view = webView(kind);
    const said: string[] = [];
    const api = app(answer);
    await view.click(() => copySubId(api, 2, (t) => said.push(t)));
    expect(api.copySubId).toHaveBeenCalledWith(2);
    expect(view.seen.board).toBe(board);
    expect(said).toEqual([told]);
    // The full ID reaches the clipboard only, never the document.
    expect(view.seen.drawn).toEqual([]);
  });
});

describe("copying a text the page holds", () => {
  it.each([
    ["with clipboard items", {}, []],
    ["by the copy command where the clipboard has no script interface", { items: false, api: false }, ["+85255501234"]],
  ])("%s", async (_, kind, drawn) => {
    const view = webView(kind);
    await view.click(() => copyText("+85255501234"));
    expect(view.seen.board).toBe("+85255501234");
    expect(view.seen.drawn).toEqual(drawn);
  });
});
