// On a session bus without a tray host or notification service, the program
// still runs and says so in its log once.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { APP, exitOf, freshHome, waitFor } from "./harness.mjs";

test("without a tray host or notification service the program still runs", async () => {
  const bare = freshHome("bare");
  const app = spawn(APP, [], { env: bare.env, stdio: "ignore" });
  await waitFor("the tray note in the log", () => {
    try {
      return /tray no tray host/.test(readFileSync(bare.log, "utf8"));
    } catch {
      return false;
    }
  });
  assert.equal(app.exitCode, null);
  const log = readFileSync(bare.log, "utf8");
  assert.equal(log.match(/no tray host/g).length, 1);
  app.kill("SIGTERM");
  await exitOf(app);
});
