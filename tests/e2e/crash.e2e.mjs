// A start after a run that died while connected: its panic left the crash
// marker and the system proxy still points at the core. The next start
// reports the crash once and gives the user the proxy back.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import {
  APP, exitOf, freshHome, gdbus, openSession, proxySettings, regDword, regText, startFakeBus, tray, waitFor,
  writeProxySettings,
} from "./harness.mjs";

const home = freshHome("crash");
let bus;
let page;
after(async () => {
  await page?.close();
  bus?.kill();
});

test("after a run that died, the next start reports the crash and restores the proxy", async () => {
  bus = await startFakeBus(home);
  // A user who has accepted the usage rules, so the next start shows home.
  const earlier = await openSession(home);
  const accepted = await earlier.call("() => window.__TOVAN__.invoke('accept_rules', {})");
  assert.equal(accepted.ok, true, accepted.e);
  await earlier.close();
  // Gone from the session bus, so the next start is an instance of its own.
  await waitFor("the earlier run to end", async () =>
    (await gdbus(["--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
      "org.freedesktop.DBus.NameHasOwner", "com.tovan.client"])).includes("false"));
  const first = spawn(APP, ["--autostart"], { env: home.env, stdio: "ignore" });
  await tray(home, 1); // the set-up hook has run
  first.kill("SIGKILL");
  await exitOf(first);
  writeProxySettings(home, [
    { name: "ProxyServer", type: 1, data: regText("127.0.0.1:17890") },
    { name: "ProxyEnable", type: 4, data: regDword(1) },
  ]);
  const marker = join(dirname(home.log), "crash.marker");
  mkdirSync(dirname(marker), { recursive: true });
  writeFileSync(marker, "1"); // what the panic path leaves

  page = await openSession(home);
  // The page shows the notice once, as a toast, then clears it.
  await page.run(`window.__said = [];
    const seen = () => { const t = document.querySelector('.toast')?.textContent; if (t) window.__said.push(t); };
    seen();
    new MutationObserver(seen).observe(document.body, { subtree: true, childList: true, characterData: true });`);
  await waitFor("the crash notice shown", () => page.run("return window.__said.includes('澜栈上次意外退出，已自动恢复')"));
  await page.screenshot("crash-01-after-a-crash");
  await waitFor("the notice cleared", async () => {
    const view = await page.call("() => window.__TOVAN__.invoke('get_view', {})");
    return view.ok && view.v.notice === null;
  });
  await waitFor("the proxy given back", () => proxySettings(home).enable === regDword(0));
  assert.equal(proxySettings(home).server, regText("127.0.0.1:17890")); // switched off, not rewritten
  assert.match(readFileSync(home.log, "utf8"), /INFO start 1\.1\.4 \(after a crash\)/);
});
