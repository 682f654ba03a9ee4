// The program on its own (no WebDriver): the start line, the tray item with
// its four entries, and quitting from the tray with exit code 0.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { APP, busCalls, exitOf, freshHome, startFakeBus, tray, waitFor, within } from "./harness.mjs";

const home = freshHome("tray");
let bus;
let app;
after(() => {
  app?.kill();
  bus?.kill();
});

test("quit from the tray ends the program with 0", async () => {
  bus = await startFakeBus(home);
  app = spawn(APP, [], { env: home.env, stdio: "ignore" });
  // The engine relabels the connect item with the user's wish (on at every start).
  const t = await waitFor("the engine's tray labels", async () => {
    const now = await tray(home);
    return now.items[1]?.label === "断开" && now;
  });
  assert.deepEqual(t.items.map((i) => i.label), ["打开澜栈", "断开", "在手机上使用", "退出"]);
  assert.match(readFileSync(home.log, "utf8"), /INFO start 1\.1\.4 \(clean\)/);

  await t.click("退出");
  const code = await within(20_000, exitOf(app), "the program to end");
  assert.equal(code, 0);
  assert.equal(busCalls(home).filter((c) => c.call === "RegisterStatusNotifierItem").length, 1);
});

