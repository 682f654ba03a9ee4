// A start after a run that died while connected: its panic left the crash
// marker and the system proxy still points at the core. The next start
// reports the crash and gives the user the proxy back.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { APP, exitOf, freshHome, openSession, startFakeBus, tray, waitFor } from "./harness.mjs";

const INTERNET = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const home = freshHome("crash");
const hive = join(home.env.TOVAN_SYSTEM_ROOT, "registry", "users", `${process.getuid()}.json`);
let bus;
let page;
after(async () => {
  await page?.close();
  bus?.kill();
});

const text = (s) => Buffer.from(`${s}\0`, "utf16le").toString("hex");
const dword = (n) => {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(n);
  return b.toString("hex");
};

// The user's Internet Settings as the dead run left them.
function leaveProxyOn() {
  const doc = JSON.parse(readFileSync(hive, "utf8"));
  doc.keys = doc.keys.filter((k) => k.path !== INTERNET);
  doc.keys.push({
    path: INTERNET,
    values: [
      { name: "ProxyServer", type: 1, data: text("127.0.0.1:17890") },
      { name: "ProxyEnable", type: 4, data: dword(1) },
    ],
  });
  writeFileSync(hive, JSON.stringify(doc));
}

function proxySettings() {
  const key = JSON.parse(readFileSync(hive, "utf8")).keys.find((k) => k.path === INTERNET);
  const value = (name) => key?.values.find((v) => v.name === name)?.data;
  return { server: value("ProxyServer"), enable: value("ProxyEnable") };
}

test("after a run that died, the next start reports the crash and restores the proxy", async () => {
  bus = await startFakeBus(home);
  const first = spawn(APP, [], { env: home.env, stdio: "ignore" });
  await tray(home); // the set-up hook has run
  first.kill("SIGKILL");
  await exitOf(first);
  leaveProxyOn();
  const marker = join(dirname(home.log), "crash.marker");
  mkdirSync(dirname(marker), { recursive: true });
  writeFileSync(marker, "1"); // what the panic path leaves

  page = await openSession(home);
  await waitFor("the proxy given back", () => proxySettings().enable === dword(0));
  assert.equal(proxySettings().server, text("127.0.0.1:17890")); // switched off, not rewritten
  assert.match(readFileSync(home.log, "utf8"), /INFO start 1\.1\.4 \(after a crash\)/);

  // The view carries the crash notice until the page clears it.
  await page.run("window.__views = []; window.__TOVAN__.listen('view', (e) => window.__views.push(e.payload))");
  const t = await tray(home, 1);
  await t.click("断开"); // any view push shows it
  const notice = await waitFor("a view", () => page.run("return window.__views.at(-1)?.notice"));
  assert.equal(notice, "澜栈上次意外退出，已自动恢复");
  await page.screenshot("crash-01-after-a-crash");
});
