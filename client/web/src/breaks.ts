// Where a line of Chinese text may end. The page sets `word-break:
// keep-all`, under which a line ends only at a space or at an explicit
// break (<wbr>). Engines differ in the rest: WebKit breaks such text only at
// spaces, even after a comma, and once a run overflows it splits it at any
// character. So the page places every break itself: after Chinese
// punctuation, and between two words of two or more characters as the
// dictionary knows them. A single-character word is kept with its
// neighbours: it may be half of a word the dictionary does not know (澜栈
// comes out as 澜|栈), and it never ends up alone on a line. A name in
// quotes (「添加服务 ID」) stays whole. A few spaces hold too: after a number
// (10 分钟), before a short capital word (服务 ID) and around a menu step
// (设置 › 联系团队), whose name after it stays whole.
import { h, options, type ComponentChildren, type VNode } from "preact";

const HAN = /\p{Script=Han}/u;
// Punctuation a line may end after; the escapes are marks the page's own
// texts never use (its fonts hold only the characters of its sources).
const ENDS = new Set("，。、；：？）」》】…→\uFF01\u300F\u3009");
// Punctuation no line starts with.
const CLOSES = new Set([...ENDS, ..."”’›"]);

const words = new Intl.Segmenter("zh-CN", { granularity: "word" });
const hanWord = (s: string) => s.length > 1 && /^\p{Script=Han}+$/u.test(s);

// Whether the space between the words `a` and `b` must hold.
const bound = (a: string, b: string) => /\d$/.test(a) || /^[A-Z]{2,3}$/.test(b) || a === "›" || b === "›";

const breakBetween = (a: string, b: string) =>
  ENDS.has(a.at(-1)!) ? !CLOSES.has(b[0]) : hanWord(a) && hanWord(b);

// The text as plain runs, breaks (<wbr>) and runs kept on one line
// (<nobr>, no break inside in every engine); null when it holds no Chinese
// and breaks as it is.
export function pieces(text: string): ComponentChildren[] | null {
  if (!HAN.test(text)) return null;
  const parts = Array.from(words.segment(text), (s) => s.segment);
  const out: ComponentChildren[] = [];
  let plain = "";
  let held = ""; // text kept on one line, still growing
  let keep = false; // within a quoted name or the name after a menu step
  const put = (piece: ComponentChildren) => {
    if (plain) out.push(plain);
    plain = "";
    if (piece) out.push(piece);
  };
  for (let i = 0; i < parts.length; i++) {
    const [prev, part, next] = [parts[i - 1], parts[i], parts[i + 1]];
    const space = /^\s/.test(part);
    if (space && prev && next && bound(prev, next)) {
      // The word before leaves the plain text for the held run.
      if (!held) {
        plain = plain.slice(0, -prev.length);
        held = prev;
      }
      held += part + next;
      i++;
      continue;
    }
    if (held) {
      put(h("nobr", null, held));
      keep ||= held.includes("›");
      held = "";
    }
    if (space || ENDS.has(part[0])) keep = false;
    else if (!keep && prev && breakBetween(prev, part)) put(h("wbr", null));
    plain += part;
    keep ||= part.includes("「");
  }
  put(held && h("nobr", null, held));
  return out;
}

// A text with breaks is drawn in one inline element of its own, so that in
// a flex container it stays one item; no style rule of the page meets it.
const TEXT = "tv-text";

const withBreaks = (c: ComponentChildren): ComponentChildren => {
  if (Array.isArray(c)) return c.map(withBreaks);
  const found = typeof c === "string" && pieces(c);
  return found && (found.length > 1 || typeof found[0] !== "string") ? h(TEXT, null, found) : c;
};

// Every text an element of the page holds is drawn with its breaks.
export function placeBreaks(): void {
  const before = options.vnode;
  options.vnode = (vnode: VNode) => {
    const { type, props } = vnode as VNode<{ children?: ComponentChildren }>;
    if (typeof type === "string" && type !== TEXT && type !== "nobr") props.children = withBreaks(props.children);
    before?.(vnode);
  };
}
