// Navigation between the four tabs and their sub-pages; it lives in memory
// and starts from the location hash.

export type TabId = "home" | "account" | "rules" | "settings";

export interface Nav {
  tab: TabId;
  sub: string | null;
}

export const TABS: { id: TabId; label: string; icon: string }[] = [
  { id: "home", label: "首页", icon: "home" },
  { id: "account", label: "账户", icon: "user" },
  { id: "rules", label: "规则", icon: "rules" },
  { id: "settings", label: "设置", icon: "settings" },
];

// First matching word wins: longer words stand before their prefixes.
const HASH_ROUTES: [string, (hash: string) => Nav][] = [
  ["rules-builtin", () => ({ tab: "rules", sub: "builtin" })],
  ["tip-smart", () => ({ tab: "rules", sub: null })],
  ["rules", () => ({ tab: "rules", sub: null })],
  ["guide-step", () => ({ tab: "home", sub: null })],
  ["guide-", (h) => ({ tab: "settings", sub: `guide-${/\d/.test(h.charAt(6)) ? h.charAt(6) : "0"}` })],
  ["guide", () => ({ tab: "settings", sub: "guide" })],
  ["more", () => ({ tab: "settings", sub: "more" })],
  ["settings", () => ({ tab: "settings", sub: null })],
  ["update", () => ({ tab: "settings", sub: null })],
  ["import", () => ({ tab: "account", sub: "add" })],
  ["account", () => ({ tab: "account", sub: null })],
  ["quota-unknown", () => ({ tab: "account", sub: null })],
];

export function initialNav(hash: string): Nav {
  const h = hash.replace(/^#/, "");
  for (const [word, nav] of HASH_ROUTES) if (h.startsWith(word)) return nav(h);
  return { tab: "home", sub: null };
}

// Only the demonstration build starts from its address; the window's page
// always starts at home.
export const hashWord = (): string => (__DEMO__ ? location.hash.replace(/^#/, "") : "");
