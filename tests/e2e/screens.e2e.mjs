// The screens a new user walks through in the real window, before any
// connection (no helper service here): the usage rules, the welcome slides,
// the trial against the fake service, importing an ID, the coach marks, the
// tabs and their sheets. Every line of text they show ends where a line may
// end, and both copy controls of a service ID fill the system clipboard.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { join } from "node:path";
import { APP_E2E, freshHome, openSession, startFakeBus, waitFor } from "./harness.mjs";
import { faultsOf } from "./lines.mjs";

const ID = "0123456789abcdef";
const home = freshHome("screens");
let bus;
let page;

before(async () => {
  bus = await startFakeBus(home);
  page = await openSession(home, { binary: APP_E2E, args: ["--fake-service", join(home.dir, "service")] });
});

after(async () => {
  await page?.close();
  bus?.kill();
});

// A button (or link) whose text, or the text of a part of it, is `text`, as an XPath.
const button = (text, within = "") =>
  `${within}//*[self::button or self::a][normalize-space()='${text}' or .//*[normalize-space()='${text}']]`;
const shown = (css) => `Boolean(document.querySelector(${JSON.stringify(css)}))`;
const sheet = ".sheet";
// Escape closes a sheet.
const closeSheet = () =>
  waitFor("the sheet to close", async () => {
    await page.press("\uE00C");
    return waitFor("the scrim gone", () => page.run(`return !${shown(".scrim")}`), 2000).catch(() => false);
  });

// The line faults of the screen on show, kept for the end of the walk; a
// screen with faults is kept as a picture too.
const faults = [];
async function check(screen) {
  // Entrances end before anything is measured.
  await page.call(`() => Promise.all(document.getAnimations().filter((a) =>
    a.effect?.getComputedTiming().endTime !== Infinity).map((a) => a.finished.catch(() => {})))`);
  const found = await faultsOf(page, screen);
  if (found.length) await page.screenshot(`screens-${screen}`);
  faults.push(...found);
}

test("the first screens, the trial and the coach marks end every line where a line may end", async () => {
  await waitFor("the usage rules", () => page.run(`return ${shown(".terms-check")}`));
  await check("consent");
  await page.clickUntil(".terms-check", "document.querySelector('.terms-check input')?.checked");
  await page.clickUntil(".terms-btns .btn.pri", shown(".guide-flow"));
  for (let n = 1; n <= 11; n++) {
    await waitFor(`welcome slide ${n}`, () => page.run(`return document.querySelector(".steps")?.getAttribute("aria-valuenow") === "${n}"`));
    await check(`welcome-${n}`);
    await page.clickUntil(".guide-flow .btn.pri", n < 11
      ? `document.querySelector(".steps")?.getAttribute("aria-valuenow") === "${n + 1}"`
      : shown(".import input"));
  }
  await check("first-run");

  await page.clickUntil(".trial-entry", shown(`${sheet} input[name=email]`));
  await waitFor("the captcha", () => page.run(`return ${shown(".captcha-img img")}`));
  await check("trial-email");
  await page.type(`${sheet} input[name=email]`, "test@example.com");
  await page.type(`${sheet} input[name=captcha]`, "K7P2");
  await page.clickUntil(`${sheet} .btn.pri`, shown(`${sheet} input[name=email_code]`));
  await check("trial-code");
  await page.type(`${sheet} input[name=email_code]`, "123456");
  await page.clickUntil(`${sheet} .btn.pri`, shown(".trial-mailed"));
  await check("trial-mailed");
  await page.clickUntil(".trial-mailed .text-btn", shown(sheet));
  await check("no-mail");
  await closeSheet();
  await page.clickUntil(".find-id", shown(`${sheet} input[name=email]`));
  await waitFor("the captcha", () => page.run(`return ${shown(".captcha-img img")}`));
  await check("find-id");
  await page.type(`${sheet} input[name=captcha]`, "K7P2");
  await page.clickUntil(`${sheet} .btn.pri`, shown(`${sheet} input[name=email_code]`));
  await check("find-id-code");
  await closeSheet();
  await page.clickUntil(".intro ~ .link-btn", shown(`${sheet} .contact`));
  await check("contacts");
  await closeSheet();

  await page.type(".import input", ID);
  await page.clickUntil(".import button[type=submit]", shown(`${sheet} .btn.pri`));
  await check("import");
  await page.clickUntil(`${sheet} .btn.pri`, shown(".coach-tip"));
  for (let n = 1; ; n++) {
    await waitFor(`coach mark ${n}`, () =>
      page.run(`return document.querySelector(".coach-count")?.textContent.startsWith("${n} ")`));
    await check(`coach-${n}`);
    const last = await page.run(`return document.querySelector(".coach-btn.pri").textContent === "完成"`);
    await page.clickUntil(".coach-btn.pri", last ? `!${shown(".coach")}`
      : `document.querySelector(".coach-count")?.textContent.startsWith("${n + 1} ")`);
    if (last) break;
  }
  assert.deepEqual(faults, []);
});

test("the tabs, the guide and the sheets end every line where a line may end", async () => {
  faults.length = 0;
  const tab = (name) => button(name, "//nav[contains(@class, 'dock')]");
  const go = (name) => page.clickUntil(tab(name), `document.querySelector(".dock button.on")?.textContent === "${name}"`);
  for (const name of ["首页", "账户", "规则", "设置"]) {
    await go(name);
    await check(`tab-${name}`);
  }
  // What each tab opens.
  const opened = [
    ["账户", ".row-main", sheet, "saved-id"],
    ["账户", ".list-head .act, .act", ".page-title .back-btn", "add-id"],
    ["规则", ".sub-foot", ".page-title .back-btn", "rules-built-in"],
    ["规则", ".empty-rules .btn, .act", sheet, "rule-editor"],
    ["设置", button("更多服务"), ".page-title .back-btn", "more-services"],
  ];
  for (const [name, open, shows, screen] of opened) {
    await go(name);
    await page.clickUntil(open, shown(shows));
    await check(screen);
    if (shows === sheet) await closeSheet();
    else await page.clickUntil(".back-btn", `!${shown(".back-btn")}`);
  }
  await page.clickUntil(button("使用指南"), shown(".play-cards"));
  // The quick tips play one after another.
  const tips = await page.run(`return document.querySelectorAll(".play-st").length`);
  for (let i = 0; i < tips; i++) {
    await waitFor(`quick tip ${i + 1}`, () =>
      page.run(`return document.querySelectorAll(".play-st")[${i}].classList.contains("on")`));
    await check(`guide-tip-${i + 1}`);
  }
  const topics = await page.run(`return document.querySelectorAll("button.row .num").length`);
  assert.ok(topics > 0);
  for (let i = 1; i <= topics; i++) {
    await page.clickUntil(`(//button[.//span[@class='num']])[${i}]`, shown(".card.guide"));
    await check(`guide-${i}`);
    await page.clickUntil(".back-btn", shown(".play-cards"));
  }
  await page.clickUntil(tab("设置"), `!${shown(".back-btn")}`);
  await page.clickUntil(button("联系团队"), shown(`${sheet} .contact`));
  await check("contacts-settings");
  await closeSheet();
  await page.clickUntil(".share-btn", shown(`${sheet} .qr`));
  await check("share");
  await closeSheet();
  assert.deepEqual(faults, []);
});

// What the system clipboard holds, read as another program would.
const clipboard = () => {
  try {
    return execFileSync("xclip", ["-o", "-selection", "clipboard"], {
      encoding: "utf8",
      timeout: 5000,
      stdio: ["ignore", "pipe", "ignore"],
    });
  } catch {
    return null;
  }
};
// Another program takes the clipboard with `text`; it lets go when the
// window takes it.
async function fillClipboard(text) {
  spawn("xclip", ["-i", "-selection", "clipboard"], { stdio: ["pipe", "ignore", "ignore"] }).stdin.end(text);
  await waitFor("the clipboard taken", () => clipboard() === text, 5000);
}

test("both copy controls of a service ID put it on the system clipboard, and it is never drawn", async () => {
  const toast = () => page.run(`return document.querySelector(".toast.on")?.textContent ?? ""`);
  const copies = [
    ["account", button("账户", "//nav[contains(@class, 'dock')]"), ".copy-id"],
    ["share", ".share-btn", button("复制服务 ID", "//*[contains(@class, 'sheet')]")],
  ];
  for (const [where, open, copy] of copies) {
    await page.clickUntil(open, shown(where === "share" ? `${sheet} .qr` : ".copy-id"));
    await fillClipboard(`before the ${where} copy`);
    await waitFor("the last toast gone", async () => (await toast()) === "");
    await page.click(copy);
    await waitFor(`the toast of the ${where} copy`, async () => (await toast()) !== "");
    assert.equal(await toast(), "服务 ID 已复制", where);
    await waitFor(`the ID on the clipboard (${where})`, () => clipboard() === ID, 5000);
    assert.equal(await page.run("return document.documentElement.outerHTML.includes(arguments[0])", ID), false, where);
    if (where === "share") await closeSheet();
  }
});
