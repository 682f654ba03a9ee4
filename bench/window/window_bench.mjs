// Figures of the real window, printed: start to first paint, the get_view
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

const home = freshHome("bench");
const bus = await startFakeBus(home);
const t0 = Date.now();
const page = await openSession(home);
try {
  await waitFor("the page to draw", () => page.run("return document.querySelector('#app')?.childElementCount > 0"));
  const seen = Date.now();
  // WebKit offers no paint timing entry; the page's load end and the first
  // poll that saw it drawn bound the first paint from both sides.
  const [paint, load] = await page.run(`
    const p = performance.getEntriesByName("first-contentful-paint")[0];
    const n = performance.getEntriesByType("navigation")[0];
    return [p ? performance.timeOrigin + p.startTime : null, performance.timeOrigin + n.loadEventEnd];`);
  if (paint) console.log(`start to first paint: ${(paint - t0).toFixed(0)} ms`);
  console.log(`start to page loaded: ${(load - t0).toFixed(0)} ms; to page seen drawn: ${seen - t0} ms (spawn through WebDriver included)`);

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
