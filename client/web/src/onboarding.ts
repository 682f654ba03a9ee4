// When the welcome slides, the coach marks and the two tips show, and the
// sums they move by: slide and step numbers from the location hash and the
// coach bubble's place around its target.
import type { Nav } from "./nav";
import type { View } from "./view";

export const SLIDE_COUNT = 11;
export const COACH_COUNT = 9;

// "guide-step-N" counts from 1.
export function startSlide(hash: string): number {
  const m = /guide-step-(\d+)/.exec(hash);
  if (!m) return 0;
  return Math.min(SLIDE_COUNT, Math.max(1, Number(m[1]))) - 1;
}

export const moveSlide = (index: number, by: 1 | -1): number => Math.max(0, Math.min(SLIDE_COUNT - 1, index + by));

// "coach-N" anywhere in the hash counts from 1.
export function startCoach(hash: string): number {
  const m = /coach-(\d+)/.exec(hash);
  return m ? Math.max(0, Number(m[1]) - 1) : 0;
}

export type TipId = "qr" | "smart";

export interface Onboarding {
  guideShowing: boolean;
  coachShowing: boolean;
  tip: TipId | null;
}

export function onboardingState(view: View, nav: Nav, dismissed: Set<string>, coachReplay: boolean): Onboarding {
  const ob = view.onboarding;
  const first = view.saved.length === 0;
  const guideShowing = ob.show_guide && !dismissed.has("guide");
  const locked = view.status.kind.kind === "locked";
  const usable = !first && !locked && view.sub !== null;
  const healthy = view.helper !== "broken" && !view.broken && !view.core_failed;
  const coachWanted = (ob.show_coach || coachReplay) && !dismissed.has("coach");
  const coachShowing = !guideShowing && usable && healthy && coachWanted;
  const seen = (id: TipId) => ob.tips_seen.includes(id) || dismissed.has(`tip:${id}`);
  let tip: TipId | null = null;
  if (!first && !guideShowing && !coachShowing && !ob.show_coach && !dismissed.has("coach")) {
    const main = nav.sub === null;
    if (main && nav.tab === "home" && usable && view.status.kind.kind === "connected" && !seen("qr")) tip = "qr";
    else if (main && nav.tab === "rules" && !seen("smart")) tip = "smart";
  }
  return { guideShowing, coachShowing, tip };
}

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface CoachPlace {
  width: number;
  left: number;
  top: number;
  arrow: number;
  below: boolean;
  hole: Rect | null;
}

const GAP = 6;
const ARROW_ROOM = 12;

// The bubble of height h around the target in a window of wv x hv.
export function coachPlace(target: Rect | null, wv: number, hv: number, h: number): CoachPlace {
  const W = wv || 360;
  const H = hv || 560;
  const width = Math.min(276, W - 16);
  if (!target) return { width, left: 8, top: H / 2 - h / 2, arrow: width / 2, below: true, hole: null };
  const { left: L, top: T, width: Wt, height: Ht } = target;
  const c = L + Wt / 2;
  const x = Math.max(8, Math.min(W - 8 - width, c - width / 2));
  const arrow = Math.max(16, Math.min(width - 16, c - x));
  const tb = T + Ht + GAP + ARROW_ROOM;
  const ta = T - GAP - ARROW_ROOM - h;
  const below = tb + h <= H - 8 || ta < 8;
  return {
    width,
    left: x,
    top: below ? Math.min(tb, H - 8 - h) : ta,
    arrow,
    below,
    hole: { left: L - GAP, top: T - GAP, width: Wt + 2 * GAP, height: Ht + 2 * GAP },
  };
}
