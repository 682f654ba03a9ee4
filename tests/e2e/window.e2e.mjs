// The window as the user gets it: the embedded page on the application's own
// scheme, its bridge and grants, the refused navigations, the second start
// and the tray's share item.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { readFileSync, readdirSync } from "node:fs";
import { APP, exitOf, freshHome, openSession, startFakeBus, tray, waitFor, within } from "./harness.mjs";

const home = freshHome("window");
let bus;
let page;

before(async () => {
  bus = await startFakeBus(home);
  page = await openSession(home);
});

after(async () => {
  await page?.close();
  bus?.kill();
});

const visibility = () => page.run("return document.visibilityState");

test("the window shows the embedded page on the application's scheme", async () => {
  assert.equal(await page.url(), "tovan://localhost/index.html");
  await waitFor("the page to draw", () => page.run("return document.querySelector('#app')?.childElementCount > 0"));
  assert.equal(await page.run("return document.title"), "澜栈");
  const size = await page.run("return [window.innerWidth, window.innerHeight]");
  assert.deepEqual(size, [360, 560]);
  await page.screenshot("window-01-start");
});

// The names of the threads of this home's tovan-app and of the processes it started.
function threadNames() {
  const read = (f) => {
    try {
      return readFileSync(f, "utf8");
    } catch {
      return "";
    }
  };
  const pids = readdirSync("/proc").filter((d) => /^\d+$/.test(d));
  const app = pids.find((p) => read(`/proc/${p}/comm`).trim() === "tovan-app" &&
    read(`/proc/${p}/environ`).split("\0").includes(`XDG_CONFIG_HOME=${home.env.XDG_CONFIG_HOME}`));
  assert.ok(app, "tovan-app of this test");
  const parent = (p) => read(`/proc/${p}/stat`).replace(/^.*\) /, "").split(" ")[1];
  const tree = [app, ...pids.filter((p) => parent(p) === app)];
  return tree.flatMap((p) => {
    const tasks = (() => {
      try {
        return readdirSync(`/proc/${p}/task`);
      } catch {
        return [];
      }
    })();
    return tasks.map((t) => read(`/proc/${p}/task/${t}/comm`).trim());
  });
}

test("the idle window runs no memory watch and no compositor", async () => {
  await waitFor("the page to draw", () => page.run("return document.querySelector('#app')?.childElementCount > 0"));
  const names = threadNames();
  assert.ok(names.some((n) => n.startsWith("WebKitWebProces")), names.join(", "));
  // WebKit's free-memory watch would read /proc/meminfo every few seconds;
  // a compositor would draw every change of the page again through GL.
  assert.deepEqual(names.filter((n) => /PressureMonitor|Compositor/.test(n)), []);
});

test("the bridge carries commands and refuses what the page is not granted", async () => {
  // A fresh machine: the engine answers with a view that waits for consent.
  const view = await page.call("() => window.__TOVAN__.invoke('get_view', {})");
  assert.equal(view.ok, true, view.e);
  assert.equal(typeof view.v.status.title, "string");
  assert.equal(view.v.consent_needed, true);
  const unknown = await page.call("() => window.__TOVAN__.invoke('no_such_command', {})");
  assert.equal(unknown.ok, false);
  for (const [cmd, args] of [
    ["window:close", { label: "main" }],
    ["window:set_size", { label: "main" }],
    ["plugin:shell|open", { path: "file:///etc/passwd" }],
    ["window:hide", { label: "other" }],
  ]) {
    const r = await page.call("(c, a) => window.__TOVAN__.invoke(c, a)", cmd, args);
    assert.equal(r.ok, false, cmd);
    assert.match(r.e, /not permitted|unknown window/, cmd);
  }
});

test("a message too deep to read is refused and the window lives on", async () => {
  // Posted as the page's own bridge posts, past any serialiser's limit.
  const reply = await page.call(`() => new Promise((resolve) => {
    const deep = '{"cmd":"get_view","args":{"x":' + "[".repeat(100000) + "]".repeat(100000) + "}}";
    window.addEventListener("tovan:reply", function once(e) {
      if (!e.detail.startsWith("deep:")) return;
      window.removeEventListener("tovan:reply", once);
      resolve(JSON.parse(e.detail.slice(5)));
    });
    window.dispatchEvent(new CustomEvent("tovan:call", { detail: "deep:" + deep }));
  })`);
  assert.equal(reply.ok, true, reply.e);
  assert.equal(reply.v.ok, false);
  assert.match(reply.v.error, /^invalid args `args`.*nesting deeper than/);
  const view = await page.call("() => window.__TOVAN__.invoke('get_view', {})");
  assert.equal(view.ok, true, view.e);
});

test("frames inside the page cannot call commands", async () => {
  const autostart = async () => (await page.call("() => window.__TOVAN__.invoke('get_view', {})")).v.autostart;
  // The start-up task switches autostart on at the very first start.
  await waitFor("autostart on", autostart);
  await page.run(`for (const [id, attr, value] of [["srcdoc-frame", "srcdoc", "<p>frame</p>"],
      ["own-frame", "src", "tovan://localhost/index.html"]]) {
    const f = document.createElement("iframe");
    f.id = id;
    f.setAttribute("sandbox", "allow-scripts");
    f.setAttribute(attr, value);
    document.body.append(f);
  }`);
  for (const frame of ["#srcdoc-frame", "#own-frame"]) {
    await page.frame(frame);
    // Every way a frame's script might reach the bridge.
    const tried = await page.call(`async () => {
      const message = JSON.stringify({ cmd: "set_autostart", args: { on: false } });
      const out = { handler: Boolean(window.webkit?.messageHandlers?.tovan), bridge: typeof window.__TOVAN__, ran: [] };
      for (const [name, attempt] of [
        ["handler", () => window.webkit.messageHandlers.tovan.postMessage(message)],
        ["parent", () => parent.__TOVAN__.invoke("set_autostart", { on: false })],
        ["top", () => top.__TOVAN__.invoke("set_autostart", { on: false })],
        ["event", () => window.dispatchEvent(new CustomEvent("tovan:call", { detail: "f:" + message }))],
        ["get_view", () => window.webkit.messageHandlers.tovan.postMessage('{"cmd":"get_view","args":{}}')],
      ]) {
        try {
          const r = await attempt();
          if (typeof r === "string") out.ran.push(name);
        } catch {}
      }
      return out;
    }`);
    await page.top();
    assert.equal(tried.ok, true, tried.e);
    assert.deepEqual(tried.v, { handler: false, bridge: "undefined", ran: [] }, frame);
  }
  await page.run(`document.querySelectorAll("iframe").forEach((f) => f.remove())`);
  assert.equal(await autostart(), true);
});

test("the page cannot leave the application's scheme or open windows", async () => {
  assert.equal(await page.run("return window.open('https://example.com/')"), null);
  // A refused navigation never loads; the driver gives up after this.
  await page.timeouts({ pageLoad: 2000 });
  for (const away of ["https://example.com/", "file:///etc/hostname", "data:text/html,away"]) {
    await page.navigate(away).catch(() => {});
    assert.equal(await page.url(), "tovan://localhost/index.html", away);
  }
  await page.timeouts({ pageLoad: 30000 });
  assert.equal(await page.run("return typeof window.__TOVAN__.invoke"), "function");
});

test("hide, then a second start brings the window forward and ends with 0", async () => {
  await page.run(`window.__views = [];
    window.__TOVAN__.listen("view", (e) => window.__views.push(e.payload.onboarding.tips_seen))`);
  await page.call("() => window.__TOVAN__.invoke('window:hide', { label: 'main' })");
  await waitFor("the window to hide", async () => (await visibility()) === "hidden");
  // A change while hidden reaches the page only when the window shows again.
  const seen = await page.call("() => window.__TOVAN__.invoke('tip_seen', { id: 'qr' })");
  assert.equal(seen.ok, true, seen.e);
  assert.deepEqual(await page.run("return window.__views"), []);

  const second = spawn(APP, ["--autostart"], { env: home.env, stdio: "ignore" });
  const code = await within(20_000, exitOf(second), "the second start to end");
  assert.equal(code, 0);
  await waitFor("the window to show again", async () => (await visibility()) === "visible");
  await waitFor("the held view", () => page.run("return window.__views.some((t) => t.includes('qr'))"));
  await page.screenshot("window-02-after-second-start");
});

test("the tray's share item shows the window and sends open-share", async () => {
  const t = await tray(home);
  assert.deepEqual(t.items.map((i) => i.label), ["打开澜栈", "断开", "在手机上使用", "退出"]);
  // The engine's tooltip: not connected on a fresh machine.
  await waitFor("the engine's tooltip", async () => (await t.tooltip()) === "澜栈 · 未连接");
  assert.equal(await t.title(), "澜栈");

  await page.run("window.__shares = 0; window.__TOVAN__.listen('open-share', () => window.__shares++)");
  await page.call("() => window.__TOVAN__.invoke('window:hide', { label: 'main' })");
  await waitFor("the window to hide", async () => (await visibility()) === "hidden");
  await t.click("在手机上使用");
  await waitFor("open-share", () => page.run("return window.__shares === 1"));
  assert.equal(await visibility(), "visible");
  await page.screenshot("window-03-share");
});

// The program's windows that are mapped and viewable on the display.
function viewableWindows() {
  const tree = execFileSync("xwininfo", ["-root", "-children"], { encoding: "utf8" });
  return [...tree.matchAll(/^\s*(0x[0-9a-f]+) .*\("tovan-app" /gm)]
    .map((m) => m[1])
    .filter((id) => execFileSync("xwininfo", ["-id", id], { encoding: "utf8" }).includes("IsViewable"));
}

test("the tray icon: a left click shows the window, a right or middle click does not", async () => {
  const t = await tray(home);
  assert.equal((await t.get("ItemIsMenu")).trim(), "(<false>,)");
  await page.call("() => window.__TOVAN__.invoke('window:hide', { label: 'main' })");
  await waitFor("the window to hide", async () => (await visibility()) === "hidden");
  const before = viewableWindows();
  // A host that draws no menu itself asks the item to show it.
  await t.press("ContextMenu");
  const menu = await waitFor("the tray menu", () => viewableWindows().find((id) => !before.includes(id)));
  // Where the host asked for it (press() clicks at 10, 10).
  const at = execFileSync("xwininfo", ["-id", menu], { encoding: "utf8" });
  assert.match(at, /Absolute upper-left X:\s+10\n/);
  assert.match(at, /Absolute upper-left Y:\s+10\n/);
  await t.press("SecondaryActivate");
  // Both are answered before anything they start could show the window.
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(await visibility(), "hidden");
  await t.press("Activate");
  await waitFor("the window to show", async () => (await visibility()) === "visible");
});

// The sizes of each icon of a pixmap list as gdbus prints it, and the colour
// (#rrggbb) inside the mark's inner disc, between two spokes, of the 32-pixel one.
function pixmaps(text) {
  const sizes = [...text.matchAll(/\((\d+), (\d+), (?:\[|b')/g)].map((m) => [Number(m[1]), Number(m[2])]);
  const at32 = text.slice(text.indexOf("(32, 32, ["));
  const bytes = at32.slice(0, at32.indexOf("]")).match(/0x[0-9a-f]{2}/g).map((b) => parseInt(b, 16));
  const centre = (17 * 32 + 19) * 4; // ARGB
  const hex = bytes.slice(centre + 1, centre + 4).map((b) => b.toString(16).padStart(2, "0")).join("");
  return { sizes, centre: `#${hex}`, alpha: bytes[centre] };
}

test("the program's icon is the window's default icon and the tray's image", async () => {
  const t = await tray(home);
  const icon = pixmaps(await t.get("IconPixmap"));
  const usual = [16, 22, 24, 32, 48, 64, 128, 256];
  assert.deepEqual(icon.sizes, usual.map((n) => [n, n]));
  // The mark's inner disc, opaque.
  assert.deepEqual([icon.centre, icon.alpha], ["#c6e38f", 255]);

  const tree = execFileSync("xwininfo", ["-root", "-tree"], { encoding: "utf8" });
  const ids = [...tree.matchAll(/^\s*(0x[0-9a-f]+) .*\("tovan-app" /gm)].map((m) => m[1]);
  const icons = ids.map((id) => execFileSync("xprop", ["-id", id, "_NET_WM_ICON"], { encoding: "utf8" }));
  const set = icons.find((text) => text.includes("Icon ("));
  assert.ok(set, "a window of tovan-app with _NET_WM_ICON");
  const sizes = [...set.matchAll(/Icon \((\d+) x (\d+)\)/g)].map((m) => Number(m[1]));
  // GDK leaves out the sizes that would overrun the server's request limit.
  assert.deepEqual(sizes.slice(0, 6), usual.slice(0, 6));
});
