// The user's routing rules as the page sees them: the same reading of what
// the user types as the application's rule parser, so the editor never sends
// what the command would refuse, plus the small sums of the rules screen.
import { formatDate, formatDateTime } from "./text";
import type { RuleAction, RuleRow } from "./view";

export const MAX_RULES = 200;

// The application's control host (its build default); the command still
// refuses it when a build names another one.
export const CONTROL_HOST = "api.tovan.net";

export const RULE_ERRORS = {
  empty: "请输入域名或 IP",
  invalid: "只支持域名、IP 或 IP 段",
  ownHost: "澜栈的服务地址无需添加规则",
  duplicate: "这条规则已存在",
  tooMany: "最多 200 条规则",
} as const;

export const RULE_ACTIONS: { id: RuleAction; text: string; tag: string }[] = [
  { id: "proxy", text: "经澜栈", tag: "p" },
  { id: "direct", text: "直连", tag: "d" },
  { id: "reject", text: "拦截", tag: "r" },
];

export const actionTag = (action: RuleAction): string => RULE_ACTIONS.find((a) => a.id === action)?.tag ?? "p";

export interface Matcher {
  kind: "domain" | "ip";
  value: string;
}

export type Parsed = { ok: true; matcher: Matcher } | { ok: false; error: string };

const WHITE = (cp: number) =>
  (cp >= 0x09 && cp <= 0x0d) ||
  cp === 0x20 ||
  cp === 0x85 ||
  cp === 0xa0 ||
  cp === 0x1680 ||
  (cp >= 0x2000 && cp <= 0x200a) ||
  cp === 0x2028 ||
  cp === 0x2029 ||
  cp === 0x202f ||
  cp === 0x205f ||
  cp === 0x3000;

// The application's white space, which is not quite the set of String.trim.
export function trimSpace(text: string): string {
  const chars = [...text];
  let a = 0;
  let b = chars.length;
  while (a < b && WHITE(chars[a].codePointAt(0)!)) a++;
  while (b > a && WHITE(chars[b - 1].codePointAt(0)!)) b--;
  return chars.slice(a, b).join("");
}

// Only A-Z: a wider lower-casing would turn signs such as the Kelvin sign
// into letters the application refuses.
const asciiLower = (s: string) => s.replace(/[A-Z]/g, (c) => c.toLowerCase());

const allDigits = (s: string) => /^[0-9]+$/.test(s);

type Bytes = { v6: boolean; bytes: number[] };

function parseDotted(text: string): number[] | null {
  const parts = text.split(".");
  if (parts.length !== 4) return null;
  const out: number[] = [];
  for (const p of parts) {
    if (p.length === 0 || p.length > 3 || !allDigits(p)) return null;
    if (p.length > 1 && p[0] === "0") return null;
    const v = Number(p);
    if (v > 255) return null;
    out.push(v);
  }
  return out;
}

// One side of a "::" (or a whole address without one) as 16-bit words; an
// IPv4 tail counts as two words when allowed.
function parseGroups(text: string, v4Tail: boolean, words: number[]): boolean {
  if (text === "") return true;
  const pieces = text.split(":");
  for (let i = 0; i < pieces.length; i++) {
    const piece = pieces[i];
    if (i === pieces.length - 1 && v4Tail && piece.includes(".")) {
      const v4 = parseDotted(piece);
      if (!v4) return false;
      words.push((v4[0] << 8) | v4[1], (v4[2] << 8) | v4[3]);
      return true;
    }
    if (piece.length === 0 || piece.length > 4 || !/^[0-9a-fA-F]+$/.test(piece)) return false;
    words.push(parseInt(piece, 16));
    if (words.length > 8) return false;
  }
  return true;
}

function parseIpv6(text: string): Bytes | null {
  const head: number[] = [];
  const tail: number[] = [];
  const gap = text.indexOf("::");
  if (gap < 0) {
    if (!parseGroups(text, true, head) || head.length !== 8) return null;
  } else {
    if (!parseGroups(text.slice(0, gap), false, head)) return null;
    if (!parseGroups(text.slice(gap + 2), true, tail)) return null;
    // "::" stands for at least one zero group
    if (head.length + tail.length > 7) return null;
  }
  const words = [...head, ...Array(8 - head.length - tail.length).fill(0), ...tail];
  return { v6: true, bytes: words.flatMap((w) => [w >> 8, w & 0xff]) };
}

export function parseIp(text: string): Bytes | null {
  const v4 = parseDotted(text);
  if (v4) return { v6: false, bytes: v4 };
  return parseIpv6(text);
}

function maskToPrefix(addr: Bytes, prefix: number): Bytes {
  const bytes = addr.bytes.map((b, i) => {
    const first = i * 8;
    if (prefix >= first + 8) return b;
    const keep = prefix > first ? prefix - first : 0;
    return b & (0xff00 >> keep) & 0xff;
  });
  return { v6: addr.v6, bytes };
}

function ipText({ v6, bytes: b }: Bytes): string {
  if (!v6) return b.join(".");
  if (b[10] === 0xff && b[11] === 0xff && b.slice(0, 10).every((x) => x === 0))
    return `::ffff:${b.slice(12).join(".")}`;
  const words = Array.from({ length: 8 }, (_, i) => (b[2 * i] << 8) | b[2 * i + 1]);
  // longest run of at least two zero groups; a later run must be longer
  let bestStart = 8;
  let bestLen = 1;
  for (let i = 0; i < 8; ) {
    if (words[i] !== 0) {
      i++;
      continue;
    }
    let j = i;
    while (j < 8 && words[j] === 0) j++;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  let out = "";
  for (let i = 0; i < 8; i++) {
    if (i === bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (out !== "" && !out.endsWith(":")) out += ":";
    out += words[i].toString(16);
  }
  return out;
}

const dropBrackets = (s: string) => s.replace(/[[\]]/g, "");

// Strips scheme, user, port, path and wildcard or outer dots.
function reduceToHost(input: string): string {
  let s = input;
  const scheme = s.indexOf("://");
  if (scheme >= 0) s = s.slice(scheme + 3);
  if (s.startsWith("[")) {
    const close = s.indexOf("]:");
    if (close >= 0) s = s.slice(1, close);
  }
  const slash = s.indexOf("/");
  if (!parseIp(dropBrackets(slash < 0 ? s : s.slice(0, slash)))) {
    const cut = s.search(/[/?#]/);
    if (cut >= 0) s = s.slice(0, cut);
    const at = s.lastIndexOf("@");
    if (at >= 0) s = s.slice(at + 1);
    const colon = s.indexOf(":");
    if (!s.startsWith("[") && colon >= 0 && s.indexOf(":", colon + 1) < 0 && allDigits(s.slice(colon + 1)))
      s = s.slice(0, colon);
  }
  let lead = 0;
  while (s.startsWith("*.", lead)) lead += 2;
  while (s[lead] === ".") lead++;
  s = s.slice(lead).replace(/\.+$/, "");
  return dropBrackets(s);
}

// "+"? digits, at most 255 while read, at most `max`.
function parsePrefix(text: string, max: number): number | null {
  const s = text.startsWith("+") ? text.slice(1) : text;
  if (!allDigits(s)) return null;
  let value = 0;
  for (const c of s) {
    value = value * 10 + (c.charCodeAt(0) - 48);
    if (value > 255) return null;
  }
  return value > max ? null : value;
}

function readNetwork(text: string): string | null {
  const slash = text.indexOf("/");
  const addr = parseIp(slash < 0 ? text : text.slice(0, slash));
  if (!addr) return null;
  const bits = addr.v6 ? 128 : 32;
  let prefix = bits;
  if (slash >= 0) {
    const given = parsePrefix(text.slice(slash + 1), bits);
    if (given === null) return null;
    prefix = given;
  }
  return `${ipText(maskToPrefix(addr, prefix))}/${prefix}`;
}

const isLabel = (l: string) => l.length >= 1 && l.length <= 63 && /^[a-z0-9]([a-z0-9-]*[a-z0-9])?$/.test(l);

function isDomain(s: string): boolean {
  if (s.length > 253 || !s.includes(".")) return false;
  const labels = s.split(".");
  return labels.every(isLabel) && !allDigits(labels[labels.length - 1]);
}

const namesOwnHost = (domain: string) => CONTROL_HOST === domain || CONTROL_HOST.endsWith(`.${domain}`);

export function parseRuleInput(text: string): Parsed {
  let s = trimSpace(text);
  if (s === "") return { ok: false, error: RULE_ERRORS.empty };
  s = reduceToHost(asciiLower(s));
  const network = readNetwork(s);
  if (network) return { ok: true, matcher: { kind: "ip", value: network } };
  if (!isDomain(s)) return { ok: false, error: RULE_ERRORS.invalid };
  if (namesOwnHost(s)) return { ok: false, error: RULE_ERRORS.ownHost };
  return { ok: true, matcher: { kind: "domain", value: s } };
}

// What add_rule (index null) or update_rule (index set) would answer for
// this input against the present list: null when it would take it.
export function checkRule(text: string, rules: Pick<RuleRow, "kind" | "value">[], index: number | null): Parsed {
  const parsed = parseRuleInput(text);
  if (!parsed.ok) return parsed;
  const { kind, value } = parsed.matcher;
  if (rules.some((r, i) => i !== index && r.kind === kind && r.value === value))
    return { ok: false, error: RULE_ERRORS.duplicate };
  if (index === null && rules.length >= MAX_RULES) return { ok: false, error: RULE_ERRORS.tooMany };
  if (index !== null && index >= rules.length) return { ok: false, error: RULE_ERRORS.invalid };
  return parsed;
}

export function formatUpdated(t: number | null | undefined, now: Date = new Date()): string {
  if (!t) return "";
  const clock = formatDateTime(t).slice(11);
  const d = new Date(t * 1000);
  const today =
    d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  return today ? `今天 ${clock} 更新` : `${formatDate(t).slice(5)} ${clock} 更新`;
}

export interface Drag {
  from: number;
  to: number;
  dy: number;
  h: number;
  y0: number;
}

// Where a dragged rule would land: whole rows moved, an exact half going up.
export const dragTarget = (from: number, dy: number, h: number, count: number): number =>
  Math.max(0, Math.min(count - 1, from + Math.round(dy / h)));

export function rowOffset(p: number, drag: Drag | null): number {
  if (!drag) return 0;
  const { from, to, dy, h } = drag;
  if (p === from) return dy;
  if (from < to && p > from && p <= to) return -h;
  if (from > to && p >= to && p < from) return h;
  return 0;
}
