import { describe, expect, it } from "vitest";
import { initialNav } from "../src/nav";

describe("initialNav", () => {
  it.each([
    ["", "home", null],
    ["#", "home", null],
    ["off", "home", null],
    ["ann-list", "home", null],
    ["rules-builtin", "rules", "builtin"],
    ["rules-edit", "rules", null],
    ["rules-long", "rules", null],
    ["tip-smart", "rules", null],
    ["guide-step-2", "home", null],
    ["guide-12", "settings", "guide-1"],
    ["guide-x", "settings", "guide-0"],
    ["guide-", "settings", "guide-0"],
    ["guide", "settings", "guide"],
    ["more-broken", "settings", "more"],
    ["settings", "settings", null],
    ["update-ready", "settings", null],
    ["import-expired", "account", "add"],
    ["account", "account", null],
    ["quota-unknown", "account", null],
    ["#rules", "rules", null],
    ["share", "home", null],
    ["xrules", "home", null],
  ])("%j -> %s/%s", (hash, tab, sub) => {
    expect(initialNav(hash)).toEqual({ tab, sub });
  });
});
