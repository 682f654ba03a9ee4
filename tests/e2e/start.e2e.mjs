// A start at log-on (--autostart): the engine is built beside the window, and
// the consent check decides, once it is, whether the window shows.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { APP, freshHome, gdbus, openSession, startFakeBus, waitFor } from "./harness.mjs";

const home = freshHome("start");
let bus;
let page;
after(async () => {
  await page?.close();
  bus?.kill();
});

const atLogOn = () => openSession(home, { binary: APP, args: ["--autostart"] });
const visibility = () => page.run("return document.visibilityState");

test("at log-on the window shows while the usage rules wait, and stays hidden once accepted", async () => {
  bus = await startFakeBus(home);
  page = await atLogOn();
  await waitFor("the window to show for consent", async () => (await visibility()) === "visible");
  const accepted = await page.call("() => window.__TOVAN__.invoke('accept_rules', {})");
  assert.equal(accepted.ok, true, accepted.e);
  await page.close();
  await waitFor("the earlier run to end", async () =>
    (await gdbus(["--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
      "org.freedesktop.DBus.NameHasOwner", "com.tovan.client"])).includes("false"));

  page = await atLogOn();
  // The page's first call waits for the engine; by its answer the consent
  // check has decided.
  const view = await page.call("() => window.__TOVAN__.invoke('get_view', {})");
  assert.equal(view.ok, true, view.e);
  assert.equal(view.v.consent_needed, false);
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(await visibility(), "hidden");
});
