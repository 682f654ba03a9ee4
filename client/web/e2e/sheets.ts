// Helpers of the flows through the trial, find, contacts and share sheets.
import { expect } from "vitest";
import type { Page } from "playwright-core";
import { startHarness, type Harness } from "./harness";

export const EMAIL_CODE = "246810";
export const sheet = (p: Page) => p.locator(".sheet");
export const sheetLabel = (p: Page) => sheet(p).getAttribute("aria-label");
// The demonstration backend answers some calls after up to 1.2 s.
export const poll = <T>(fn: () => Promise<T> | T) => expect.poll(fn, { timeout: 8000 });
export const toast = (p: Page) => p.locator(".toast.on").textContent();
export const field = (p: Page, name: string) => sheet(p).locator(`input[name="${name}"]`);
export const submit = (p: Page) => sheet(p).locator(".btns .btn.pri");
export const errLine = (p: Page) => sheet(p).locator("p.err").textContent();
export const lead = (p: Page) => sheet(p).locator(".note").first().textContent();
export const focusedName = (p: Page) =>
  p.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    return el?.getAttribute("name") || el?.getAttribute("aria-label") || el?.textContent?.trim() || "";
  });
export const global = (p: Page, key: string) => p.evaluate((k) => (window as unknown as Record<string, unknown>)[k], key);

export async function askCode(p: Page, email: string) {
  await field(p, "email").fill(email);
  await sheet(p).locator(".captcha-img img").waitFor();
  await field(p, "captcha").fill("ABCDE");
  await field(p, "captcha").press("Enter");
}

// A screenshot of a page: `act` brings it to the state shown.
export async function shoot(h: Harness, name: string, hash: string, act?: (p: Page) => Promise<unknown>) {
  const p = await h.page(`/?still${hash}`);
  await p.locator(".app[data-where]").waitFor();
  if (act) await act(p);
  await h.shot(p, name);
  await h.done(p);
}

// One browser per file, allowed to use the clipboard.
export async function startSheets(): Promise<Harness> {
  const h = await startHarness();
  await h.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: h.url });
  return h;
}
