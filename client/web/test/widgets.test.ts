import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { startTick } from "../src/widgets";

// A document whose visibility the test sets.
class Doc extends EventTarget {
  visibilityState: DocumentVisibilityState = "visible";
  set(state: DocumentVisibilityState) {
    this.visibilityState = state;
    this.dispatchEvent(new Event("visibilitychange"));
  }
}

describe("startTick", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("ticks while visible, runs no timer while hidden, and catches up when shown", () => {
    const doc = new Doc();
    const tick = vi.fn();
    const stop = startTick(1000, tick, doc);
    vi.advanceTimersByTime(3000);
    expect(tick).toHaveBeenCalledTimes(3);

    doc.set("hidden");
    expect(vi.getTimerCount()).toBe(0);
    vi.advanceTimersByTime(60_000);
    expect(tick).toHaveBeenCalledTimes(3);

    doc.set("visible");
    expect(tick).toHaveBeenCalledTimes(4); // drawn again the moment it shows
    vi.advanceTimersByTime(1000);
    expect(tick).toHaveBeenCalledTimes(5);

    stop();
    expect(vi.getTimerCount()).toBe(0);
    doc.set("hidden");
    doc.set("visible");
    expect(tick).toHaveBeenCalledTimes(5);
  });

  it("starts no timer in a page that is hidden from the start", () => {
    const doc = new Doc();
    doc.visibilityState = "hidden";
    const tick = vi.fn();
    startTick(1000, tick, doc);
    expect(vi.getTimerCount()).toBe(0);
    vi.advanceTimersByTime(5000);
    expect(tick).not.toHaveBeenCalled();
  });
});
