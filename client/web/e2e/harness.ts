// Serves the built page on 127.0.0.1 and drives it in Debian's Chromium.
import { existsSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize, resolve } from "node:path";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import type { View } from "../src/view";

// The flows run against the demonstration build.
const DIST = resolve(__dirname, "../../dist-demo");
const RESULTS = resolve(__dirname, "../test-results");
// The headless build of the same Chromium starts in a third of the time and
// draws without the desktop browser's machinery; the full browser serves
// where it is missing.
const BROWSER =
  process.env.CHROMIUM ??
  ["/usr/bin/chromium-headless-shell", "/usr/bin/chromium"].find((b) => existsSync(b)) ??
  "/usr/bin/chromium";
export const SHOTS = join(RESULTS, "screens");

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
  // The test is done with the page: a plain tab is blanked and kept for the
  // next test, any other page is closed.
  done(page: Page): Promise<void>;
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
    const head: Record<string, string> = { "content-type": TYPES[extname(file)] ?? "application/octet-stream" };
    // Asset names carry a hash of their content, so the browser may keep
    // script and fonts instead of loading and compiling them for every page.
    if (path.startsWith("/assets/")) head["cache-control"] = "max-age=31536000, immutable";
    res.writeHead(200, head);
    res.end(readFileSync(file));
  });
  return new Promise((ok) => server.listen(0, "127.0.0.1", () => ok(server)));
}

interface Browser {
  url: string;
  server: Server;
  context: BrowserContext;
  spare: Page[];
}

// One browser and one server per test file: a page's clock belongs to its
// whole context, so no context may outlive the file that installed one.
// A worker that is stopped leaves its profile behind, so each worker slot
// has one profile folder, emptied at the next start.

async function launch(): Promise<Browser> {
  if (!existsSync(join(DIST, "index.html"))) throw new Error(`no built page in ${DIST}: run the build first`);
  const server = await serve();
  const profile = join(RESULTS, `chromium-${process.env.VITEST_POOL_ID ?? "1"}`);
  rmSync(profile, { recursive: true, force: true });
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: BROWSER,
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
  return { url: `http://127.0.0.1:${(server.address() as AddressInfo).port}`, server, context, spare: [] };
}

// Entrances, sheets and slides play five times faster: clicks wait for
// their target to stand still, and flows click through many of them. What
// a page shows once they end is the same.
async function newTab(context: BrowserContext): Promise<Page> {
  const page = await context.newPage();
  // The rate holds for as long as this session stays open.
  const cdp = await context.newCDPSession(page);
  await cdp.send("Animation.setPlaybackRate", { playbackRate: 5 });
  return page;
}

export async function startHarness(): Promise<Harness> {
  const { url, server, context, spare } = await launch();
  // Plain tabs this file holds; only these go back to `spare`.
  const plain = new Set<Page>();
  return {
    url,
    context,
    async page(path, opts = {}) {
      let page: Page;
      if (opts.clock) {
        // A tab that installed a clock is not handed on.
        page = await newTab(context);
        await page.clock.install();
      } else {
        page = spare.pop() ?? (await newTab(context));
        plain.add(page);
      }
      await page.goto(url + path);
      return page;
    },
    async done(page) {
      if (!plain.delete(page) || page.isClosed()) return page.close();
      // The demonstration backend keeps its state in the tab's session
      // storage, which outlives a navigation.
      await page.evaluate(() => sessionStorage.clear());
      await page.goto("about:blank");
      spare.push(page);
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
// `ready` is what shows once the page has drawn the view; `before` prepares
// the page before its scripts run.
export async function appPage(
  h: Harness,
  view: View,
  answers: Answers = {},
  hash = "",
  { ready = ".app[data-where]", before }: { ready?: string; before?: (p: Page) => Promise<void> } = {},
): Promise<Page> {
  const p = await newTab(h.context);
  await before?.(p);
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
  await p.locator(ready).waitFor();
  return p;
}

export const calls = (p: Page) => p.evaluate(() => (window as unknown as { __fake: Fake }).__fake.calls);
export const fire = (p: Page, event: string, payload: unknown = null) =>
  p.evaluate(([e, v]) => (window as unknown as { __fake: Fake }).__fake.fire(e as string, v), [event, payload]);

// For a poll on a page with a clock: each read first moves the page's time
// on by `ms`, so the page's own waits pass without waiting them out.
export const stepping =
  <T>(p: Page, ms: number, read: () => Promise<T>) =>
  async () => {
    await p.clock.runFor(ms);
    return read();
  };

// Lets the page finish what an input set off, so a test can see that
// nothing followed: effects run a frame after a render, and the
// demonstration backend answers on a later timer turn.
export const idle = (p: Page) =>
  p.evaluate(async () => {
    for (let i = 0; i < 3; i++) await new Promise((ok) => requestAnimationFrame(() => setTimeout(ok, 0)));
  });

// Waits until every finite animation on the page has ended, so boxes are
// measured where they rest and not part-way through an entrance.
export const settled = (p: Page) =>
  p.waitForFunction(() =>
    document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getComputedTiming().endTime === Infinity),
  );

// The lines of text in the elements matching `selector` that hold one
// character alone, as "element text: character".
export const lonelyChars = (p: Page, selector: string) =>
  p.evaluate((sel) => {
    const found: string[] = [];
    for (const el of document.querySelectorAll(sel)) {
      const lines = new Map<number, string>();
      const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let node = walk.nextNode(); node; node = walk.nextNode()) {
        const text = node.textContent ?? "";
        for (let i = 0; i < text.length; i++) {
          if (/\s/.test(text[i])) continue;
          const range = document.createRange();
          range.setStart(node, i);
          range.setEnd(node, i + 1);
          const top = Math.round(range.getBoundingClientRect().top);
          lines.set(top, (lines.get(top) ?? "") + text[i]);
        }
      }
      for (const line of lines.values()) if ([...line].length === 1) found.push(`${el.textContent}: ${line}`);
    }
    return found;
  }, selector);
