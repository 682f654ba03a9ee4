// Drives the real tovan-app through WebKitWebDriver on the virtual display
// and session bus the test runs under (xvfb-run -a dbus-run-session).
// Every call has a time-out; every wait is on a condition with a deadline.
import { spawn, execFile, execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync, existsSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const APP = process.env.TOVAN_APP;
// The test build of the program (its service hosts answered in-process) and
// the tool that installs the helper service on a test's system root.
export const APP_E2E = process.env.TOVAN_APP_E2E;
export const MACHINE = process.env.TOVAN_E2E_MACHINE;
export const FAKE_BUS = process.env.TOVAN_FAKE_BUS;
export const SHOTS = process.env.TOVAN_E2E_SHOTS ?? join(tmpdir(), "tovan-e2e-shots");
const CALL_TIMEOUT = 30_000;

export async function waitFor(what, probe, deadlineMs = 20_000, everyMs = 100) {
  const end = Date.now() + deadlineMs;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await new Promise((r) => setTimeout(r, everyMs));
  }
}

// `promise`, or an error naming `what` after `ms`. The timer is cleared
// either way: a pending one would hold the test file open until it fires.
export async function within(ms, promise, what) {
  let timer;
  const late = new Promise((_, no) => {
    timer = setTimeout(() => no(new Error(`${what} within ${ms} ms`)), ms);
  });
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}

// A fresh home for the program: its data folder and the recorded bus calls.
export function freshHome(name) {
  const dir = mkdtempSync(join(tmpdir(), `tovan-e2e-${name}-`));
  mkdirSync(join(dir, "config"));
  mkdirSync(join(dir, "root"));
  return {
    dir,
    // Its own stand-in machine (registry, services) and secret folder too.
    env: {
      ...process.env,
      XDG_CONFIG_HOME: join(dir, "config"),
      XDG_DATA_HOME: join(dir, "data"),
      TOVAN_SYSTEM_ROOT: join(dir, "root"),
    },
    record: join(dir, "bus.jsonl"),
    log: join(dir, "config", "com.tovan.client", "logs", "morvek.log"),
  };
}

export function busCalls(home) {
  if (!existsSync(home.record)) return [];
  return readFileSync(home.record, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
}

export async function startFakeBus(home) {
  const child = spawn(FAKE_BUS, [home.record], { stdio: ["ignore", "inherit", "inherit"] });
  await waitFor("fake desktop bus", () => busCalls(home).some((c) => c.call === "ready"));
  return child;
}

export function gdbus(args) {
  return new Promise((resolve, reject) => {
    execFile("gdbus", ["call", "--session", ...args], { timeout: 10_000, maxBuffer: 64 << 20 }, (err, out, stderr) =>
      err ? reject(new Error(`gdbus ${args.join(" ")}: ${stderr || err.message}`)) : resolve(out),
    );
  });
}

// The tray as the watcher saw it: where its item lives, its menu labels by id.
// `nth`: which registration, counting the program's starts from 0.
export async function tray(home, nth = 0) {
  const reg = await waitFor("tray item registration", () =>
    busCalls(home).filter((c) => c.call === "RegisterStatusNotifierItem")[nth],
  );
  const path = reg.service.startsWith("/") ? reg.service : "/StatusNotifierItem";
  const get = (prop) =>
    gdbus(["--dest", reg.sender, "--object-path", path, "--method",
      "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", prop]);
  const menuPath = (await get("Menu")).match(/objectpath '([^']+)'/)[1];
  const layout = await gdbus(["--dest", reg.sender, "--object-path", menuPath, "--method",
    "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "['label']"]);
  const items = [...layout.matchAll(/\((\d+), \{[^}]*'label': <'([^']*)'>/g)].map((m) => ({
    id: Number(m[1]),
    label: m[2],
  })).filter((i) => i.id !== 0); // the menu's root
  const click = (label) => {
    const item = items.find((i) => i.label === label);
    if (!item) throw new Error(`no tray item ${label}`);
    return gdbus(["--dest", reg.sender, "--object-path", menuPath, "--method",
      "com.canonical.dbusmenu.Event", "--", String(item.id), "clicked", "<0>", "0"]);
  };
  // The item's own methods, as the host calls them on a click (x, y).
  const press = (method) =>
    gdbus(["--dest", reg.sender, "--object-path", path, "--method",
      `org.kde.StatusNotifierItem.${method}`, "--", "10", "10"]);
  return {
    items,
    click,
    press,
    get,
    title: async () => (await get("Title")).match(/<'([^']*)'>/)[1],
    tooltip: async () => (await get("ToolTip")).match(/<\('[^']*', @?a\(iiay\) \[[^\]]*\], '([^']*)'/)?.[1],
  };
}

export function exitOf(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null) return resolve(child.exitCode);
    child.once("exit", (code, signal) => resolve(code ?? signal));
  });
}

async function freePort() {
  return new Promise((resolve) => {
    const s = createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// The helper service on the home's system root: "install", "core" (prints
// running or stopped) or "uninstall".
export function machine(home, what) {
  return execFileSync(MACHINE, [what], { env: home.env, timeout: 30_000, encoding: "utf8" }).trim();
}

const INTERNET = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const hive = (home) => join(home.env.TOVAN_SYSTEM_ROOT, "registry", "users", `${process.getuid()}.json`);
export const regText = (s) => Buffer.from(`${s}\0`, "utf16le").toString("hex");
export const regDword = (n) => {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(n);
  return b.toString("hex");
};

// The user's Internet Settings in the registry stand-in, as stored (hex).
export function proxySettings(home) {
  if (!existsSync(hive(home))) return {};
  const key = JSON.parse(readFileSync(hive(home), "utf8")).keys.find((k) => k.path === INTERNET);
  const value = (name) => key?.values.find((v) => v.name === name)?.data;
  return { server: value("ProxyServer"), enable: value("ProxyEnable") };
}

// Replaces the user's Internet Settings with these values (hex, as stored).
export function writeProxySettings(home, values) {
  const doc = JSON.parse(readFileSync(hive(home), "utf8"));
  doc.keys = doc.keys.filter((k) => k.path !== INTERNET);
  doc.keys.push({ path: INTERNET, values });
  writeFileSync(hive(home), JSON.stringify(doc));
}

// One WebDriver session on a fresh tovan-app started with the test argument;
// `app` names another build of it and its extra arguments.
export async function openSession(home, app = { binary: APP, args: [] }) {
  const port = await freePort();
  const driver = spawn("WebKitWebDriver", [`--port=${port}`], {
    env: home.env,
    stdio: ["ignore", "ignore", "inherit"],
  });
  const base = `http://127.0.0.1:${port}`;
  const wd = async (method, path, body) => {
    const res = await fetch(base + path, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(CALL_TIMEOUT),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
    return json.value;
  };
  await waitFor("WebKitWebDriver", () => wd("GET", "/status").then((v) => v.ready));
  const created = await wd("POST", "/session", {
    capabilities: {
      alwaysMatch: {
        "webkitgtk:browserOptions": { binary: app.binary, args: ["--test-automation", ...app.args] },
      },
    },
  });
  const sid = created.sessionId;
  const s = (method, path, body) => wd(method, `/session/${sid}${path}`, body);
  // A CSS selector, or an XPath when it starts with "/" or "(".
  const element = async (selector) => {
    const using = /^[/(]/.test(selector) ? "xpath" : "css selector";
    const found = await s("POST", "/element", { using, value: selector });
    return Object.values(found)[0];
  };
  const session = {
    url: () => s("GET", "/url"),
    navigate: (url) => s("POST", "/url", { url }),
    timeouts: (t) => s("POST", "/timeouts", t),
    // A real click or typing on the first element `css` finds, once it exists.
    click: async (css) => s("POST", `/element/${await waitFor(css, () => element(css))}/click`, {}),
    type: async (css, text) => s("POST", `/element/${await waitFor(css, () => element(css))}/value`, { text }),
    // Clicks `css` until the page script `done` returns true. A click that
    // lands while the page is still settling after a view is sometimes lost.
    async clickUntil(css, done) {
      const settled = () => session.run(`return Boolean(${done})`);
      await waitFor(done, async () => {
        if (await settled()) return true;
        await session.click(css).catch(() => {});
        return waitFor(done, settled, 2000).catch(() => false);
      }, 30_000, 0);
    },
    // Scripts run in the frame that `css` finds in the top page until top().
    frame: async (css) =>
      s("POST", "/frame", { id: { "element-6066-11e4-a52e-4f735466cecf": await waitFor(css, () => element(css)) } }),
    top: () => s("POST", "/frame", { id: null }),
    run: (script, ...args) => s("POST", "/execute/sync", { script, args }),
    // Runs `body` (an async function's source taking the arguments) in the page.
    call: (body, ...args) =>
      s("POST", "/execute/async", {
        script: `const done = arguments[arguments.length - 1];
          (${body})(...Array.from(arguments).slice(0, -1)).then(
            (v) => done({ ok: true, v }), (e) => done({ ok: false, e: String(e?.message ?? e) }));`,
        args,
      }),
    // The window as a PNG, in base64.
    async png() {
      // The window paints without compositing, and then the driver answers
      // only after the view's next paint, which a page showing nothing new
      // never makes. A transparent outline, set and cleared, repaints the
      // same pixels until the shot is taken.
      await session.run(`let n = 0;
        const t = setInterval(() => {
          document.body.style.outline = n % 2 ? "" : "1px solid transparent";
          if (++n >= 50) clearInterval(t);
        }, 100);`);
      return s("GET", "/screenshot");
    },
    async screenshot(name) {
      mkdirSync(SHOTS, { recursive: true });
      const file = join(SHOTS, `${name}.png`);
      writeFileSync(file, Buffer.from(await session.png(), "base64"));
      return file;
    },
    // Presses one key (a WebDriver key code such as "\uE004" for Tab) on
    // whatever has the focus.
    press: (key) =>
      s("POST", "/actions", {
        actions: [{ type: "key", id: "keyboard", actions: [{ type: "keyDown", value: key }, { type: "keyUp", value: key }] }],
      }),
    async close() {
      await s("DELETE", "").catch(() => {});
      driver.kill("SIGTERM");
      await exitOf(driver);
    },
  };
  return session;
}
