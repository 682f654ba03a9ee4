// The connected flows on a whole stand-in machine: the helper service with
// the fake core on the test's system root, and the test build of the program
// whose service hosts reach a fake service in its own process. One program
// run: consent, import, connected; the tray toggle; quit.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import {
  APP_E2E, freshHome, machine, openSession, proxySettings, regDword, regText, startFakeBus, tray, waitFor,
  writeProxySettings,
} from "./harness.mjs";

const ID = "0123456789abcdef";
const USER_PROXY = [
  { name: "ProxyServer", type: 1, data: regText("proxy.corp.example:8080") },
  { name: "ProxyEnable", type: 4, data: regDword(1) },
];
const home = freshHome("connect");
let bus;
let page;

before(async () => {
  bus = await startFakeBus(home);
  machine(home, "install");
  // The user's own proxy, which every disconnect must give back.
  writeProxySettings(home, USER_PROXY);
  page = await openSession(home, { binary: APP_E2E, args: ["--fake-service", join(home.dir, "service")] });
});

after(async () => {
  await page?.close();
  try {
    machine(home, "uninstall");
  } finally {
    bus?.kill();
  }
});

const core = () => machine(home, "core");
const proxyOn = () => {
  const p = proxySettings(home);
  return p.enable === regDword(1) && p.server === regText("127.0.0.1:17890");
};
const proxyGivenBack = () => {
  const p = proxySettings(home);
  return p.enable === regDword(1) && p.server === USER_PROXY[0].data;
};
const state = async () => (await page.call("() => window.__TOVAN__.invoke('get_view', {})")).v?.status.kind.kind;

test("consent, then importing a service ID connects through the core on 17890", async () => {
  await page.clickUntil(".terms-check", "document.querySelector('.terms-check input')?.checked");
  await page.screenshot("connect-01-consent");
  await page.clickUntil(".terms-btns .btn.pri", "document.querySelector('.skip-btn')");
  await page.clickUntil(".skip-btn", "document.querySelector('.import input')"); // the welcome slides
  await page.type(".import input", ID);
  await page.clickUntil(".import button[type=submit]", "document.querySelector('.sheet .btn.pri')");
  await page.screenshot("connect-02-import");
  await page.clickUntil(".sheet .btn.pri", "!document.querySelector('.sheet')"); // 导入并连接
  await waitFor("connected", async () => (await state()) === "connected", 60_000);
  assert.ok(proxyOn(), JSON.stringify(proxySettings(home)));
  assert.equal(core(), "running");
  await page.screenshot("connect-03-connected");
});

test("the tray toggle disconnects, then connects again", async () => {
  const t = await tray(home);
  await t.click("断开");
  await waitFor("off", async () => (await state()) === "off", 30_000);
  await waitFor("the user's proxy given back", proxyGivenBack);
  await waitFor("the core stopped", () => core() === "stopped");
  await waitFor("the tray's connect item", async () => (await tray(home)).items[1].label === "连接");
  await page.screenshot("connect-04-off");

  await (await tray(home)).click("连接");
  await waitFor("connected again", async () => (await state()) === "connected", 60_000);
  assert.ok(proxyOn(), JSON.stringify(proxySettings(home)));
  assert.equal(core(), "running");
});

test("quit restores the proxy and stops the core", async () => {
  await (await tray(home)).click("退出");
  await waitFor("the user's proxy given back", proxyGivenBack, 30_000);
  await waitFor("the core stopped", () => core() === "stopped", 30_000);
});
