import { defineConfig } from "vitest/config";

export default defineConfig({
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  // Dates are shown in local time; tests pin the zone.
  test: { include: ["test/**/*.test.ts"], environment: "node", env: { TZ: "Asia/Shanghai" } },
});
