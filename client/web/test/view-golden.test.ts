// The application writes the view snapshot; these are its golden files, the
// same ones the application's own tests compare against. Each must read as
// the page's View: every key the page reads, nothing else, every value of
// the type and range the page expects.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import type { View } from "../src/view";

type Check = (v: unknown, path: string) => void;

const fail = (path: string, want: string, v: unknown) => {
  throw new Error(`${path}: want ${want}, got ${JSON.stringify(v)}`);
};
const str: Check = (v, p) => void (typeof v === "string" || fail(p, "string", v));
const bool: Check = (v, p) => void (typeof v === "boolean" || fail(p, "boolean", v));
const int: Check = (v, p) => void (Number.isInteger(v) || fail(p, "integer", v));
const nat: Check = (v, p) => void ((Number.isInteger(v) && (v as number) >= 0) || fail(p, "integer >= 0", v));
const oneOf =
  (...values: string[]): Check =>
  (v, p) =>
    void (values.includes(v as string) || fail(p, values.join("|"), v));
const nullable =
  (c: Check): Check =>
  (v, p) =>
    v === null ? undefined : c(v, p);
const list =
  (c: Check): Check =>
  (v, p) => {
    if (!Array.isArray(v)) fail(p, "array", v);
    (v as unknown[]).forEach((x, i) => c(x, `${p}[${i}]`));
  };
const obj =
  (shape: Record<string, Check>): Check =>
  (v, p) => {
    if (typeof v !== "object" || v === null || Array.isArray(v)) fail(p, "object", v);
    const o = v as Record<string, unknown>;
    expect(Object.keys(o).sort(), `keys of ${p}`).toEqual(Object.keys(shape).sort());
    for (const k of Object.keys(shape)) shape[k](o[k], `${p}.${k}`);
  };

const statusKind: Check = (v, p) => {
  const k = (v as { kind?: unknown })?.kind;
  if (k === "locked") obj({ kind: str, reason: oneOf("traffic_used_up", "expired") })(v, p);
  else obj({ kind: oneOf("off", "connecting", "connected", "retrying") })(v, p);
};
const announcementRow = obj({
  id: str,
  date: nullable(str),
  text: str,
  level: oneOf("info", "warn", "important"),
  has_url: bool,
  unread: bool,
});

// One entry per key of View: the compiler refuses a missing or extra key.
const viewShape = {
  status: obj({ kind: statusKind, color: oneOf("green", "yellow", "red", "grey"), title: str, line: str, on: bool }),
  sub: nullable(
    obj({
      masked: str,
      used: nullable(nat),
      total: nullable(nat),
      remaining: nullable(nat),
      expire: int,
      server_now: int,
      quota_unknown: bool,
      expire_unknown: bool,
    }),
  ),
  saved: list(
    obj({
      index: nat,
      masked: str,
      active: bool,
      status: nullable(oneOf("ok", "expired", "traffic_used_up")),
      remaining: nullable(nat),
      expire: int,
      quota_unknown: bool,
      expire_unknown: bool,
    }),
  ),
  contacts: obj({ email: str, whatsapp: str, whatsapp_text: str }),
  announcements: list(announcementRow),
  announce_top: nullable(str),
  announcements_expired: list(announcementRow),
  core_failed: bool,
  proxy_taken: bool,
  last_error: nullable(obj({ code: str, text: str, at: int })),
  offline: bool,
  sub_stale: bool,
  showcase: list(
    obj({
      id: str,
      name: str,
      tagline: str,
      tags: list(str),
      icon: nullable(str),
      action: oneOf("url", "contact"),
      label: str,
    }),
  ),
  onboarding: obj({ welcome_done: bool, tips_seen: list(str), show_guide: bool, show_coach: bool }),
  notice: nullable(str),
  consent_needed: bool,
  needs_setup: bool,
  helper: oneOf("ready", "starting", "stopped", "not_installed", "broken"),
  broken: bool,
  autostart: bool,
  link: nullable(
    obj({
      delay: nullable(nat),
      grade: oneOf("good", "slow", "very_slow", "down", "unknown"),
      grade_label: str,
      tested_at: nullable(int),
      probing: nullable(obj({ percent: nat, initial: bool, manual: bool })),
      outcome: nullable(obj({ kind: oneOf("best", "switched", "incomplete"), at_ms: int })),
    }),
  ),
  connected_since_ms: nullable(int),
  rules: obj({
    custom: list(
      obj({
        index: nat,
        value: str,
        kind: oneOf("domain", "ip"),
        action: oneOf("direct", "proxy", "reject"),
        action_label: str,
        enabled: bool,
      }),
    ),
    smart: bool,
    block_ads: bool,
    updated_at: nullable(int),
  }),
  update: obj({
    phase: oneOf("idle", "off", "checking", "downloading", "ready", "latest", "manual", "failed", "interrupted"),
    current: str,
    version: nullable(str),
    percent: nat,
    busy: bool,
    error: nullable(str),
  }),
} satisfies { [K in keyof View]-?: Check };

const data = join(__dirname, "../../../tests/data");
const goldens = [
  ...readdirSync(join(data, "json"))
    .filter((f) => /^view_.*\.json$/.test(f))
    .map((f) => join(data, "json", f)),
  ...readdirSync(join(data, "view"))
    .filter((f) => f.endsWith(".json"))
    .map((f) => join(data, "view", f)),
];

describe("view golden files", () => {
  it("are there", () => {
    expect(goldens.length).toBeGreaterThanOrEqual(3);
  });
  it.each(goldens.map((g) => [g.slice(data.length + 1), g]))("%s reads as the page's View", (_, file) => {
    const view = JSON.parse(readFileSync(file, "utf8")) as View;
    obj(viewShape)(view, "view");
  });
});
