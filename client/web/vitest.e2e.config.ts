import { defineConfig } from "vitest/config";

// Flows and screenshots in Debian's Chromium against the demonstration build.
export default defineConfig({
  test: {
    include: ["e2e/**/*.test.ts"],
    environment: "node",
    testTimeout: 30000,
    hookTimeout: 30000,
    // Three files share two cores with their browsers: a page may take more
    // than a second to answer. Polls end as soon as the condition holds.
    expect: { poll: { timeout: 5000 } },
    // Files run three at a time, each with its own browser: a flow spends
    // most of its time waiting on its page, so three files keep two cores
    // busy. Idle workers beyond the minimum are stopped and their queued
    // files were seen to be dropped, so the pool keeps all of them.
    maxWorkers: 3,
    minWorkers: 3,
    isolate: false,
  },
});
