// A start after a run that died while connected: its panic left the crash
// marker and the system proxy still points at the core. The next start
// reports the crash and gives the user the proxy back.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import {
  APP, exitOf, freshHome, openSession, proxySettings, regDword, regText, startFakeBus, tray, waitFor,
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
  const first = spawn(APP, [], { env: home.env, stdio: "ignore" });
  await tray(home); // the set-up hook has run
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
  await waitFor("the proxy given back", () => proxySettings(home).enable === regDword(0));
  assert.equal(proxySettings(home).server, regText("127.0.0.1:17890")); // switched off, not rewritten
  assert.match(readFileSync(home.log, "utf8"), /INFO start 1\.1\.4 \(after a crash\)/);

  // The view carries the crash notice until the page clears it.
  await page.run("window.__views = []; window.__TOVAN__.listen('view', (e) => window.__views.push(e.payload))");
  const t = await tray(home, 1);
  await t.click("断开"); // any view push shows it
  const notice = await waitFor("a view", () => page.run("return window.__views.at(-1)?.notice"));
  assert.equal(notice, "澜栈上次意外退出，已自动恢复");
  await page.screenshot("crash-01-after-a-crash");
});
