// Serves the built page on 127.0.0.1 and drives it in Debian's Chromium.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import type { View } from "../src/view";

const DIST = resolve(__dirname, "../../dist");
export const SHOTS = resolve(__dirname, "../test-results/screens");

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
  ".png": "image/png",
};

export interface Harness {
  url: string;
  context: BrowserContext;
  // With `clock` the page's timers run on a clock the test can move on.
  page(path: string, opts?: { clock?: boolean }): Promise<Page>;
  shot(page: Page, name: string): Promise<string>;
  close(): Promise<void>;
}

function serve(): Promise<Server> {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname));
    const file = join(DIST, path === "/" ? "index.html" : path);
    if (!file.startsWith(DIST) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  return new Promise((ok) => server.listen(0, "127.0.0.1", () => ok(server)));
}

export async function startHarness(): Promise<Harness> {
  if (!existsSync(join(DIST, "index.html"))) throw new Error(`no built page in ${DIST}: run the build first`);
  const server = await serve();
  const url = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  const profile = mkdtempSync(join(tmpdir(), "tovan-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    viewport: { width: 360, height: 560 },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  mkdirSync(SHOTS, { recursive: true });
  return {
    url,
    context,
    async page(path, opts = {}) {
      const page = await context.newPage();
      if (opts.clock) await page.clock.install();
      await page.goto(url + path);
      return page;
    },
    async shot(page, name) {
      await page.evaluate(() => document.fonts.ready);
      const file = join(SHOTS, `${name}.png`);
      await page.screenshot({ path: file });
      return file;
    },
    async close() {
      await context.close();
      await new Promise((ok) => server.close(ok));
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Answers of the stand-in application: a result, or an error text.
export type Answers = Record<string, { ok?: unknown; err?: unknown }>;

interface Fake {
  calls: [string, unknown][];
  fire(event: string, payload: unknown): void;
}

// The page inside a stand-in application: a bridge object that answers
// commands from a table (null for the others) and pushes events on demand.
export async function appPage(h: Harness, view: View, answers: Answers = {}, hash = ""): Promise<Page> {
  const p = await h.context.newPage();
  await p.addInitScript(
    ([v, table]) => {
      const handlers: Record<string, ((e: { event: string; payload: unknown }) => void)[]> = {};
      const fake = {
        calls: [] as [string, unknown][],
        fire(event: string, payload: unknown) {
          for (const fn of handlers[event] ?? []) fn({ event, payload });
        },
      };
      (window as unknown as { __fake: typeof fake }).__fake = fake;
      (window as unknown as { __TOVAN__: unknown }).__TOVAN__ = {
        invoke(command: string, args: unknown) {
          fake.calls.push([command, args]);
          if (command === "get_view") return Promise.resolve(JSON.parse(JSON.stringify(v)));
          const a = (table as Answers)[command];
          if (a && "err" in a) return Promise.reject(a.err);
          return Promise.resolve(a?.ok ?? null);
        },
        listen(event: string, fn: (e: { event: string; payload: unknown }) => void) {
          (handlers[event] ??= []).push(fn);
        },
      };
    },
    [view, answers] as const,
  );
  await p.goto(`${h.url}/?still${hash}`);
  await p.locator(".app[data-where]").waitFor();
  return p;
}

export const calls = (p: Page) => p.evaluate(() => (window as unknown as { __fake: Fake }).__fake.calls);
export const fire = (p: Page, event: string, payload: unknown = null) =>
  p.evaluate(([e, v]) => (window as unknown as { __fake: Fake }).__fake.fire(e as string, v), [event, payload]);
