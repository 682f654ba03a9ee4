import { defineConfig } from "vitest/config";

// Flows and screenshots in Debian's Chromium against the built page.
export default defineConfig({
  test: {
    include: ["e2e/**/*.test.ts"],
    environment: "node",
    testTimeout: 30000,
    hookTimeout: 30000,
    fileParallelism: false,
    isolate: false,
  },
});
