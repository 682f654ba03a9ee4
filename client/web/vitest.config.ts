import { defineConfig } from "vitest/config";

export default defineConfig({
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  // The logic tests reach the demonstration backend.
  define: { __DEMO__: "true" },
  // Dates are shown in local time; tests pin the zone.
  // The logic tests hold no state between files, so one module set serves
  // them all: starting a fresh one per file cost most of the run.
  test: { include: ["test/**/*.test.ts"], environment: "node", env: { TZ: "Asia/Shanghai" }, isolate: false },
});
