// Where the window's lines of text end, measured in the page: a line must
// not end inside a word, beside a one-character word (which may be half of
// a word the dictionary does not know, like the brand's 澜|栈), between a
// number and its unit, inside "服务 ID" or a menu step "设置 › 联系团队", before
// closing or after opening punctuation; and no line holds one Chinese
// character alone.

// Runs in the page (its source is sent through WebDriver): the faults of
// the visible text, each as "text of the block: end of line / next line".
export function lineFaults() {
  const HAN = /\p{Script=Han}/u;
  const CLOSES = new Set("，。、；：！？）」』》】〉…”’,.;:!?)]}%›→");
  const OPENS = new Set("（「『《【〈“‘([{");
  const words = new Intl.Segmenter("zh-CN", { granularity: "word" });
  const blockOf = (el) => {
    for (let e = el; e; e = e.parentElement) if (!getComputedStyle(e).display.startsWith("inline")) return e;
    return document.body;
  };
  // Each block's characters in reading order, with the line each sits on.
  const blocks = new Map();
  const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walk.nextNode(); node; node = walk.nextNode()) {
    const el = node.parentElement;
    if (!el || !el.checkVisibility({ opacityProperty: true, visibilityProperty: true })) continue;
    if (el.closest("script, style, [aria-hidden='true'] svg")) continue;
    const block = blockOf(el);
    if (!blocks.has(block)) blocks.set(block, []);
    const chars = blocks.get(block);
    const text = node.data;
    for (let i = 0; i < text.length; ) {
      const ch = String.fromCodePoint(text.codePointAt(i));
      const range = document.createRange();
      range.setStart(node, i);
      range.setEnd(node, i + ch.length);
      const rect = [...range.getClientRects()].find((r) => r.width > 0);
      chars.push({ ch, top: rect?.top, bottom: rect?.bottom });
      i += ch.length;
    }
  }
  const faults = [];
  for (const chars of blocks.values()) {
    const text = chars.map((c) => c.ch).join("");
    if (!HAN.test(text)) continue;
    // The code-unit offset of each character, and the word each starts or sits in.
    const at = [];
    let offset = 0;
    for (const c of chars) {
      at.push(offset);
      offset += c.ch.length;
    }
    const segments = [...words.segment(text)];
    const segmentAt = (off) => segments.findLast((s) => s.index <= off);
    const lonely = (s) => s.segment.length === 1 && HAN.test(s.segment);
    // Lines: a character lower than the last one's middle starts a new line.
    const lines = [];
    let last = null;
    chars.forEach((c, i) => {
      if (c.top === undefined || /\s/.test(c.ch)) return;
      if (!last || c.top > (last.top + last.bottom) / 2) lines.push([]);
      lines.at(-1).push(i);
      last = c;
    });
    const show = (line) => line.map((i) => chars[i].ch).join("");
    const head = text.trim().slice(0, 24);
    for (const line of lines) {
      const letters = [...show(line)].filter((ch) => !CLOSES.has(ch) && !OPENS.has(ch));
      if (lines.length > 1 && letters.length === 1 && HAN.test(letters[0])) faults.push(`${head}: lone ${show(line)}`);
    }
    for (let k = 0; k + 1 < lines.length; k++) {
      const a = lines[k].at(-1);
      const b = lines[k + 1][0];
      const [ca, cb] = [chars[a].ch, chars[b].ch];
      const between = chars.slice(a + 1, b).map((c) => c.ch).join("");
      const where = `${head}: ${show(lines[k]).slice(-8)} / ${show(lines[k + 1]).slice(0, 8)}`;
      let why = null;
      if (CLOSES.has(cb)) why = "line starts with closing punctuation";
      else if (OPENS.has(ca)) why = "line ends with opening punctuation";
      else if (between && /\d/.test(ca)) why = "number and unit split";
      else if (between && ca === "›") why = "menu step split";
      else if (between && /^[A-Z]{2,3}\b/.test(text.slice(at[b]))) why = "short capital word split from its word";
      else if (!between && HAN.test(ca) && HAN.test(cb)) {
        const sa = segmentAt(at[a]);
        const sb = segmentAt(at[b]);
        if (sa === sb) why = "inside a word";
        else if (lonely(sa) || lonely(sb)) why = "beside a one-character word";
      }
      // A menu step's name stays whole: no break until the next space or punctuation.
      const before = text.slice(0, at[b]);
      if (!why && /›\s*[^\s，。、；：！？]*$/.test(before)) why = "menu step split";
      if (why) faults.push(`${where} (${why})`);
    }
  }
  return faults;
}

// The faults of what `page` shows now, each prefixed with `screen`.
export async function faultsOf(page, screen) {
  await page.call("() => document.fonts.ready.then(() => true)");
  const found = await page.run(`return (${lineFaults.toString()})()`);
  return found.map((f) => `${screen}: ${f}`);
}
