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

// How many pixels inside `clip` of the PNG `after` stand out at least 3:1
// (WCAG contrast) against the same pixels of `before`; counted in the page.
const standingOut = (before, after, clip) =>
  page.call(`async (a, b, clip) => {
    const pixels = async (png) => {
      const img = new Image();
      img.src = "data:image/png;base64," + png;
      await img.decode();
      const canvas = document.createElement("canvas");
      [canvas.width, canvas.height] = [img.width, img.height];
      const g = canvas.getContext("2d");
      g.drawImage(img, 0, 0);
      // The shot is in device pixels, the clip in the page's.
      const k = img.width / window.innerWidth;
      return g.getImageData(clip.x * k, clip.y * k, clip.width * k, clip.height * k).data;
    };
    const [x, y] = [await pixels(a), await pixels(b)];
    const channel = (c) => (c / 255 <= 0.03928 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4);
    const lum = (d, i) => 0.2126 * channel(d[i]) + 0.7152 * channel(d[i + 1]) + 0.0722 * channel(d[i + 2]);
    let n = 0;
    for (let i = 0; i < x.length; i += 4) {
      const [l1, l2] = [lum(x, i), lum(y, i)];
      if ((Math.max(l1, l2) + 0.05) / (Math.min(l1, l2) + 0.05) >= 3) n++;
    }
    return n;
  }`, before, after, clip);

test("on the green band the focus of the title bar's buttons and the switch stands out", async () => {
  // The coach marks of a first connection step aside.
  await page.clickUntil(".coach-btn.ghost", "!document.querySelector('.coach')");
  await waitFor("the green band", () => page.run(`return document.querySelector(".app").dataset.ink === "on"`));
  const wanted = [".win-btn", ".tog"];
  const rings = [];
  for (let i = 0; i < 12 && rings.length < 4; i++) {
    await page.press("\uE004"); // Tab
    const box = await page.run(`const el = document.activeElement;
      if (!el || !el.matches(${JSON.stringify(wanted.join(", "))})) return null;
      const r = el.getBoundingClientRect();
      return { name: el.getAttribute("aria-label"), x: r.x - 8, y: r.y - 8, width: r.width + 16, height: r.height + 16 };`);
    if (!box) continue;
    const focused = await page.png();
    await page.run("window.__held = document.activeElement; window.__held.blur()");
    const plain = await page.png();
    await page.run("window.__held.focus()");
    const clip = { x: box.x, y: box.y, width: box.width, height: box.height };
    const n = await standingOut(plain, focused, clip);
    assert.equal(n.ok, true, n.e);
    rings.push([box.name, n.v >= 2 * (box.width - 16 + box.height - 16)]);
  }
  assert.deepEqual(rings, [["在手机上使用", true], ["最小化", true], ["关闭到托盘", true], ["断开连接", true]]);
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
