import { describe, expect, it } from "vitest";
import { defaultView } from "../src/mock";
import type { Nav } from "../src/nav";
import { coachPlace, moveSlide, onboardingState, startCoach, startSlide } from "../src/onboarding";
import type { View } from "../src/view";

const NOW = 1_800_000_000_000;

describe("slides and steps from the hash", () => {
  it.each([
    ["", 0],
    ["guide-step-0", 0],
    ["guide-step-1", 0],
    ["guide-step-4", 3],
    ["guide-step-99", 10],
    ["guide-step-x", 0],
    ["guide-4", 0],
  ])("slide %j -> %i", (hash, index) => {
    expect(startSlide(hash)).toBe(index);
  });

  it.each([
    ["", 0],
    ["coach-0", 0],
    ["coach-1", 0],
    ["coach-3", 2],
    ["tip-qr&coach-5", 4],
    // beyond the last: the coach marks show the last step
    ["coach-42", 41],
  ])("coach %j -> %i", (hash, step) => {
    expect(startCoach(hash)).toBe(step);
  });

  it("moves one slide at a time and never past the ends", () => {
    expect(moveSlide(0, -1)).toBe(0);
    expect(moveSlide(0, 1)).toBe(1);
    expect(moveSlide(10, 1)).toBe(10);
    expect(moveSlide(10, -1)).toBe(9);
  });
});

type Ob = Partial<View["onboarding"]>;
const HOME: Nav = { tab: "home", sub: null };
const RULES: Nav = { tab: "rules", sub: null };

function v(ob: Ob, patch: Partial<View> = {}): View {
  const base = defaultView(NOW / 1000, NOW);
  return { ...base, ...patch, onboarding: { ...base.onboarding, ...ob } };
}
const done = { show_guide: false, show_coach: false, tips_seen: [] as string[] };
const locked: Partial<View> = {
  status: { kind: { kind: "locked", reason: "expired" }, color: "red", title: "", line: "", on: true },
};
const connecting: Partial<View> = {
  status: { kind: { kind: "connecting" }, color: "grey", title: "", line: "", on: true },
};

describe("what onboarding shows", () => {
  const show = (view: View, nav: Nav, dismissed: string[] = [], replay = false) => {
    const s = onboardingState(view, nav, new Set(dismissed), replay);
    return [s.guideShowing ? "guide" : "", s.coachShowing ? "coach" : "", s.tip ?? ""].filter(Boolean).join("+") || "none";
  };
  it.each<[string, View, Nav, string[], boolean, string]>([
    ["the welcome comes first, even with the coach due", v({ show_guide: true, show_coach: true }), HOME, [], false, "guide"],
    ["a dismissed welcome lets the coach marks follow", v({ show_guide: true, show_coach: true }), HOME, ["guide"], false, "coach"],
    ["coach marks need a usable subscription", v({ show_coach: true }, locked), HOME, [], false, "none"],
    ["coach marks need a sound helper", v({ show_coach: true }, { helper: "broken" }), HOME, [], false, "none"],
    ["coach marks need a core that started", v({ show_coach: true }, { core_failed: true }), HOME, [], false, "none"],
    ["coach marks need a saved ID", v({ show_coach: true }, { saved: [], sub: null }), HOME, [], false, "none"],
    ["the guide list replays them whatever is stored", v(done, { onboarding: { ...v(done).onboarding, tips_seen: ["qr", "smart"] } }), HOME, [], true, "coach"],
    ["closed coach marks stay away", v({ show_coach: true }), HOME, ["coach"], false, "none"],
    ["tip qr when connected on home", v(done), HOME, [], false, "qr"],
    ["tip qr waits while connecting", v(done, connecting), HOME, [], false, "none"],
    ["no tip qr on a sub-page", v(done), { tab: "home", sub: "x" }, [], false, "none"],
    ["tip qr seen", v({ ...done, tips_seen: ["qr"] }), HOME, [], false, "none"],
    ["tip qr dismissed", v(done), HOME, ["tip:qr"], false, "none"],
    ["tip smart on the rules tab", v({ ...done, tips_seen: ["qr"] }), RULES, [], false, "smart"],
    ["tip smart even before qr was seen", v(done), RULES, [], false, "smart"],
    ["no tip smart on the built-in page", v(done), { tab: "rules", sub: "builtin" }, [], false, "none"],
    ["no tip while the coach marks are due", v({ ...done, show_coach: true }, locked), RULES, [], false, "none"],
    ["no tip after the coach marks closed in this page", v(done), RULES, ["coach"], false, "none"],
    ["no tip without a saved ID", v(done, { saved: [], sub: null }), RULES, [], false, "none"],
  ])("%s", (_, view, nav, dismissed, replay, want) => {
    expect(show(view, nav, dismissed, replay)).toBe(want);
  });
});

describe("coach bubble place", () => {
  const box = (left: number, top: number, width: number, height: number) => ({ left, top, width, height });
  it("centres under a target with room below", () => {
    const p = coachPlace(box(144, 100, 72, 72), 360, 560, 132);
    expect(p).toEqual({
      width: 276,
      left: 42,
      top: 100 + 72 + 18,
      arrow: 138,
      below: true,
      hole: box(138, 94, 84, 84),
    });
  });

  it("keeps 8 px inside the window and the arrow 16 px from the corners", () => {
    const p = coachPlace(box(330, 10, 24, 24), 360, 560, 132);
    expect(p.left).toBe(360 - 8 - 276);
    expect(p.arrow).toBe(276 - 16);
    const q = coachPlace(box(0, 10, 10, 24), 360, 560, 132);
    expect([q.left, q.arrow]).toEqual([8, 16]);
  });

  it("goes above a low target, and below pushed up when neither fits", () => {
    const low = coachPlace(box(20, 480, 320, 60), 360, 560, 132);
    expect([low.below, low.top]).toEqual([false, 480 - 18 - 132]);
    const tall = coachPlace(box(20, 60, 320, 420), 360, 560, 132);
    expect([tall.below, tall.top]).toEqual([true, 560 - 8 - 132]);
  });

  it("hides nothing but has no hole without a target, and narrows in a narrow window", () => {
    const p = coachPlace(null, 0, 0, 100);
    expect(p).toMatchObject({ width: 276, left: 8, top: 230, arrow: 138, below: true, hole: null });
    expect(coachPlace(null, 280, 560, 100).width).toBe(264);
  });
});
