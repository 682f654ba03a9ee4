import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { startHarness, type Harness } from "./harness";

let h: Harness;
let tool: Page;
beforeAll(async () => {
  h = await startHarness();
  tool = await h.context.newPage();
});
afterAll(() => h?.close());

// How many pixels of `after` stand out at least 3:1 against the same pixel
// of `before` (two PNG shots of one area), by the WCAG contrast ratio.
const standingOut = (before: Buffer, after: Buffer) =>
  tool.evaluate(
    async ([a, b]) => {
      const pixels = async (png: string) => {
        const picture = await createImageBitmap(await (await fetch(`data:image/png;base64,${png}`)).blob());
        const canvas = new OffscreenCanvas(picture.width, picture.height);
        const g = canvas.getContext("2d")!;
        g.drawImage(picture, 0, 0);
        return g.getImageData(0, 0, picture.width, picture.height).data;
      };
      const [x, y] = [await pixels(a), await pixels(b)];
      const channel = (c: number) => (c / 255 <= 0.03928 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4);
      const lum = (d: Uint8ClampedArray, i: number) =>
        0.2126 * channel(d[i]) + 0.7152 * channel(d[i + 1]) + 0.0722 * channel(d[i + 2]);
      let n = 0;
      for (let i = 0; i < x.length; i += 4) {
        const [l1, l2] = [lum(x, i), lum(y, i)];
        if ((Math.max(l1, l2) + 0.05) / (Math.min(l1, l2) + 0.05) >= 3) n++;
      }
      return n;
    },
    [before.toString("base64"), after.toString("base64")],
  );

// Tabs through every control of the screen at `path` and returns those
// whose focus does not show: fewer pixels standing out 3:1 against the
// unfocused look than one line around the control.
async function faintRings(path: string): Promise<string[]> {
  const p = await h.page(`/?still${path}`);
  await p.locator(".app").waitFor();
  await p.evaluate(() => document.fonts.ready);
  const faint: string[] = [];
  const seen: string[] = [];
  for (let i = 0; i < 60; i++) {
    await p.keyboard.press("Tab");
    const box = await p.evaluate(() => {
      const el = document.activeElement as HTMLElement | null;
      // Back at the first control, or nowhere.
      if (!el || el === document.body || el.dataset.tabbed) return null;
      el.dataset.tabbed = "";
      // A hidden check box shows its focus on the box drawn beside it.
      const shown = el.matches("input[type=checkbox]") ? (el.nextElementSibling as HTMLElement) : el;
      const r = shown.getBoundingClientRect();
      const name = `${el.tagName.toLowerCase()}.${el.className} ${el.getAttribute("aria-label") ?? el.textContent ?? ""}`;
      return { name: name.trim(), x: r.x, y: r.y, width: r.width, height: r.height };
    });
    if (!box) break;
    seen.push(box.name);
    const clip = { x: box.x - 8, y: box.y - 8, width: box.width + 16, height: box.height + 16 };
    const focused = await p.screenshot({ clip });
    const held = await p.evaluateHandle(() => document.activeElement as HTMLElement);
    await held.evaluate((el) => el.blur());
    const plain = await p.screenshot({ clip });
    await held.evaluate((el) => el.focus());
    if ((await standingOut(plain, focused)) < 2 * (box.width + box.height)) faint.push(box.name);
  }
  expect(seen.length).toBeGreaterThan(1);
  await h.done(p);
  return faint;
}

describe("focus rings", () => {
  it.each([
    ["connected: green band", ""],
    ["off: pale band", "#off"],
    ["optimising the line", "#retrying"],
    ["expired: red band", "#locked-expired"],
    ["the core failed", "#core-failed"],
    ["usage rules", "#terms-consent"],
    ["account", "#account"],
  ])("stand out on every control: %s", async (_, path) => {
    expect(await faintRings(path)).toEqual([]);
  });
});
