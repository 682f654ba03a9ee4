import { describe, expect, it } from "vitest";
import { pictureOf } from "../src/settings";
import type { ShowcaseCard } from "../src/view";

const card = (id: string, icon: string | null): ShowcaseCard => ({
  id,
  name: "x",
  tagline: "",
  tags: [],
  icon,
  action: "url",
  label: "",
});

describe("showcase picture", () => {
  it.each<[string, string | null, "own" | "builtin" | null]>([
    ["x-1", "data:image/png;base64,AAAA", "own"],
    ["x-1", null, null],
    ["x-1", "https://elsewhere.example/p.png", null],
    ["x-1", "javascript:alert(1)", null],
    ["tovan-mobile", null, "builtin"],
    ["tovan-team", "http://elsewhere.example/p.png", "builtin"],
    ["tovan-team", "data:image/png;base64,BBBB", "own"],
  ])("%s with %j", (id, icon, want) => {
    const got = pictureOf(card(id, icon));
    const kind = got === null ? null : got === icon ? "own" : "builtin";
    expect(kind).toBe(want);
  });
});
