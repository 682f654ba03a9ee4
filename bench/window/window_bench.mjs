// Figures of the real window, printed: exec to first paint (the median of 5
// starts), the get_view
// round trip page -> application -> page, memory of tovan-app and each
// WebKit process with the window shown and hidden, and idle CPU of them all,
// on a fresh machine and then connected (the test build of the program with
// the helper service and the fake core, when they are built).
// Run by scripts/bench-window.sh under a virtual display and session bus.
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { APP_E2E, MACHINE, freshHome, machine, openSession, startFakeBus, waitFor } from "../../tests/e2e/harness.mjs";

const IDLE_S = Number(process.env.TOVAN_BENCH_IDLE_S ?? 60);
const ROUND_TRIPS = 200;
const TICK = 100; // USER_HZ on Linux

function processes() {
  const all = [];
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, "utf8");
      const close = stat.lastIndexOf(")");
      const comm = stat.slice(stat.indexOf("(") + 1, close);
      const f = stat.slice(close + 2).split(" ");
      all.push({ pid: Number(d), comm, ppid: Number(f[1]), cpu: Number(f[11]) + Number(f[12]) });
    } catch {}
  }
  return all;
}

let appName = "tovan-app";

// tovan-app and everything it started (the WebKit processes, sandboxed or not).
function tree() {
  const all = processes();
  const app = all.find((p) => p.comm === appName);
  if (!app) throw new Error("tovan-app is not running");
  const out = [app];
  for (let i = 0; i < out.length; i++) out.push(...all.filter((p) => p.ppid === out[i].pid));
  return out.filter((p) => p.comm !== "bwrap" && p.comm !== "xdg-dbus-proxy");
}

function memory(pid) {
  const kb = (k, text) => Number((text.match(new RegExp(`^${k}:\\s+(\\d+) kB`, "m")) ?? [])[1] ?? 0);
  const t = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
  return { rss: kb("Rss", t), pss: kb("Pss", t), privateDirty: kb("Private_Dirty", t) };
}

function printMemory(label) {
  console.log(`memory, window ${label} (kB):`);
  let total = 0;
  for (const p of tree()) {
    const m = memory(p.pid);
    total += m.privateDirty;
    console.log(`  ${p.comm.padEnd(20)} pid ${String(p.pid).padEnd(7)} private dirty ${String(m.privateDirty).padStart(7)}  pss ${String(m.pss).padStart(7)}  rss ${String(m.rss).padStart(7)}`);
  }
  console.log(`  all together         private dirty ${String(total).padStart(7)}`);
}

const idle = (s) => new Promise((r) => setTimeout(r, s * 1000));

// Pushes the page received and whether it thought itself hidden: the
// application's share of the web process's work.
const COUNT_VIEWS = `if (!window.__benchViews) {
    window.__benchViews = 0;
    window.__TOVAN__.listen("view", () => { window.__benchViews++; });
  }
  return window.__benchViews;`;

async function idleCpu(label, page) {
  const views = await page.run(COUNT_VIEWS);
  const before = new Map(tree().map((p) => [p.pid, p.cpu]));
  const t0 = Date.now();
  await idle(IDLE_S);
  const secs = (Date.now() - t0) / 1000;
  let ticks = 0;
  const each = [];
  for (const p of tree()) {
    const used = p.cpu - (before.get(p.pid) ?? p.cpu);
    ticks += used;
    each.push(`${p.comm} ${((used / TICK / secs) * 100).toFixed(2)} %`);
  }
  const pushed = (await page.run(COUNT_VIEWS)) - views;
  const seen = await page.run(
    "const a = document.querySelector('.app'); return `${document.visibilityState}, band ${a?.dataset.s ?? '-'}${a?.dataset.edge ? ' ' + a.dataset.edge : ''}`");
  console.log(`idle CPU over ${secs.toFixed(0)} s, window ${label}: ${((ticks / TICK / secs) * 100).toFixed(3)} % of one core (${each.join(", ")}); ${pushed} views pushed, page ${seen}`);
}

// When the process `pid` was started (exec), in ms since the epoch: its
// start in clock ticks since boot, against the uptime now.
function execTime(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const started = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[19]) / TICK;
  const uptime = Number(readFileSync("/proc/uptime", "utf8").split(" ")[0]);
  return Date.now() - (uptime - started) * 1000;
}

// The tovan-app of `home`, told apart by its configuration folder.
function appOf(home) {
  for (const p of processes()) {
    if (p.comm !== appName) continue;
    try {
      const env = readFileSync(`/proc/${p.pid}/environ`, "utf8").split("\0");
      if (env.includes(`XDG_CONFIG_HOME=${home.env.XDG_CONFIG_HOME}`)) return p.pid;
    } catch {}
  }
  throw new Error("tovan-app of this start is not running");
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// exec -> first paint of fresh starts: the program's own start, without the
// driver's. The page's first contentful paint, or, where WebKit gives no
// such entry, the end of its load (the page draws in the same task).
async function firstPaints(starts) {
  const figures = [];
  // Where each start's time went: until the page's navigation began (the
  // program's start and the web process's), and from there to the paint.
  const origins = [];
  let kind = "first paint";
  for (let i = 0; i < starts; i++) {
    const home = freshHome(`bench-start-${i}`);
    const bus = await startFakeBus(home);
    const page = await openSession(home);
    try {
      await waitFor("the page to draw", () => page.run("return document.querySelector('#app')?.childElementCount > 0"));
      const exec = execTime(appOf(home));
      // The paint entry follows the drawing that the poll above saw.
      await waitFor("the first paint's entry", () =>
        page.run(`return performance.getEntriesByName("first-contentful-paint").length > 0`), 5000).catch(() => {});
      const [paint, load, origin] = await page.run(`
        const p = performance.getEntriesByName("first-contentful-paint")[0];
        const n = performance.getEntriesByType("navigation")[0];
        return [p ? performance.timeOrigin + p.startTime : null, performance.timeOrigin + n.loadEventEnd,
                performance.timeOrigin];`);
      if (!paint) kind = "page loaded";
      figures.push((paint ?? load) - exec);
      origins.push(origin - exec);
    } finally {
      await page.close();
      bus.kill();
    }
  }
  console.log(`exec to ${kind}, median of ${starts} starts: ${median(figures).toFixed(0)} ms ` +
    `(each: ${figures.map((f) => f.toFixed(0)).join(", ")}; clock ticks of ${1000 / TICK} ms)`);
  console.log(`  of which exec to the page's navigation, median: ${median(origins).toFixed(0)} ms ` +
    `(each: ${origins.map((f) => f.toFixed(0)).join(", ")}); load average ${readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ")}`);
}

await firstPaints(5);
if (process.env.TOVAN_BENCH_PAINT_ONLY) process.exit(0);

const home = freshHome("bench");
const bus = await startFakeBus(home);
const page = await openSession(home);
try {
  await waitFor("the page to draw", () => page.run("return document.querySelector('#app')?.childElementCount > 0"));

  const rt = await page.call(`async (n) => {
    const times = [];
    for (let i = 0; i < n; i++) {
      const t = performance.now();
      await window.__TOVAN__.invoke("get_view", {}).catch(() => {});
      times.push(performance.now() - t);
    }
    times.sort((a, b) => a - b);
    return { p50: times[Math.floor(n / 2)], p95: times[Math.floor(n * 0.95)], max: times[n - 1] };
  }`, ROUND_TRIPS);
  const r = rt.v;
  console.log(`get_view round trip over ${ROUND_TRIPS} calls: p50 ${r.p50.toFixed(2)} ms, p95 ${r.p95.toFixed(2)} ms, max ${r.max.toFixed(2)} ms`);

  await idle(IDLE_S);
  printMemory("shown");
  await idleCpu("shown", page);
  await page.call("() => window.__TOVAN__.invoke('window:hide', { label: 'main' })");
  await idle(IDLE_S);
  printMemory("hidden");
  await idleCpu("hidden", page);
} finally {
  await page.close();
  bus.kill();
}

if (APP_E2E && MACHINE) await connectedIdle();

// The same figures while connected through the fake core.
async function connectedIdle() {
  const home = freshHome("bench-connected");
  const bus = await startFakeBus(home);
  machine(home, "install");
  appName = "tovan-app-e2e";
  const page = await openSession(home, { binary: APP_E2E, args: ["--fake-service", join(home.dir, "service")] });
  const invoke = async (cmd, args = {}) => {
    const r = await page.call("(c, a) => window.__TOVAN__.invoke(c, a)", cmd, args);
    if (!r.ok) throw new Error(`${cmd}: ${r.e}`);
    return r.v;
  };
  try {
    await invoke("accept_rules");
    await invoke("guide_done");
    await invoke("coach_done");
    await invoke("import_sub", { input: "0123456789abcdef", activate: true });
    await waitFor("connected", async () => (await invoke("get_view")).status.kind.kind === "connected", 60_000);
    await idle(IDLE_S);
    printMemory("shown, connected");
    await idleCpu("shown, connected", page);
    await invoke("window:hide", { label: "main" });
    await idle(IDLE_S);
    await idleCpu("hidden, connected", page);
  } finally {
    await page.close();
    try {
      machine(home, "uninstall");
    } finally {
      bus.kill();
    }
  }
}
