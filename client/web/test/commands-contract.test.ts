// The application writes its command table to tests/data/commands.json; its
// own tests keep that file equal to the table it dispatches on. Here every
// call the page makes is checked against the same file: a renamed command or
// key, a dropped argument or a wrong value type fails on whichever side moved.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, describe, expect, it, vi } from "vitest";
import { type Api, makeBindings } from "../src/api";
import { mockApi } from "../src/mock";

interface Arg {
  key: string;
  type: string;
}
interface Command {
  name: string;
  args: Arg[];
  result: string;
}

const table: Command[] = JSON.parse(
  readFileSync(join(__dirname, "../../../tests/data/commands.json"), "utf8"),
).commands;
const byName = new Map(table.map((c) => [c.name, c]));

// A value of each argument type, distinct per position so a swapped key shows.
const sample = (type: string, i: number): unknown => {
  switch (type) {
    case "text":
    case "optional text":
      return `v${i}`;
    case "flag":
      return i % 2 === 0;
    case "index":
    case "optional index":
      return 10 + i;
    case "list of text":
      return [`a${i}`];
    case "rule action":
      return "proxy";
  }
  throw new Error(`unknown argument type ${type}`);
};

const snake = (method: string) => method.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`);

function recorder() {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const api = makeBindings(
    (command, args) => {
      calls.push({ command, args });
      return Promise.resolve(null);
    },
    () => {},
    () => Promise.reject(new Error("no window")),
  );
  return { api, calls };
}

const methods = (api: Api) =>
  (Object.keys(api) as (keyof Api)[]).filter((m) => byName.has(snake(m)));

describe("command contract", () => {
  it("has 41 commands and the page binds every one of them", () => {
    expect(table).toHaveLength(41);
    const bound = new Set(methods(recorder().api).map(snake));
    expect([...byName.keys()].filter((n) => !bound.has(n))).toEqual([]);
  });

  it.each(table.map((c) => [c.name, c]))("%s sends exactly the table's keys", async (name, cmd) => {
    const { api, calls } = recorder();
    const method = Object.keys(api).find((m) => snake(m) === name) as keyof Api;
    const values = cmd.args.map((a, i) => sample(a.type, i));
    await (api[method] as (...a: unknown[]) => Promise<unknown>)(...values);
    expect(calls).toHaveLength(1);
    expect(calls[0].command).toBe(name);
    const want = Object.fromEntries(cmd.args.map((a, i) => [a.key, values[i]]));
    expect(calls[0].args).toEqual(want);
  });

  it.each(table.filter((c) => c.args.some((a) => a.type.startsWith("optional"))).map((c) => [c.name, c]))(
    "%s sends a left-out optional argument as null or not at all",
    async (name, cmd) => {
      const { api, calls } = recorder();
      const method = Object.keys(api).find((m) => snake(m) === name) as keyof Api;
      const values = cmd.args.map((a, i) => (a.type.startsWith("optional") ? undefined : sample(a.type, i)));
      await (api[method] as (...a: unknown[]) => Promise<unknown>)(...values);
      // What the bridge carries is the JSON text of the arguments.
      const sent = JSON.parse(JSON.stringify(calls[0].args));
      for (const a of cmd.args.filter((a) => a.type.startsWith("optional"))) {
        expect(sent[a.key] ?? null).toBeNull();
      }
    },
  );
});

describe("demonstration backend replies", () => {
  afterEach(() => vi.useRealTimers());
  const env = () => ({
    hash: () => "",
    search: "",
    storage: null,
    now: () => 1_800_000_000_000,
    global: {} as Record<string, unknown>,
  });
  const shape: Record<string, (v: unknown) => boolean> = {
    View: (v) => typeof v === "object" && v !== null,
    ShareCode: (v) => typeof v === "object" && v !== null,
    TrialResult: (v) => typeof v === "object" && v !== null && "ok" in v,
    text: (v) => typeof v === "string",
    "text or null": (v) => v === null || typeof v === "string",
  };
  it.each(["get_view", "copy_sub_id", "share", "contact_qr", "trial_status"])("%s answers the table's result", async (name) => {
    vi.useFakeTimers();
    const api = mockApi(env());
    const cmd = byName.get(name)!;
    const method = Object.keys(api).find((m) => snake(m) === name) as keyof Api;
    const p = (api[method] as (...a: unknown[]) => Promise<unknown>)();
    await vi.runAllTimersAsync();
    expect(shape[cmd.result](await p)).toBe(true);
  });
});
