import { describe, expect, it } from "vitest";
import { currentRow } from "../src/account";
import type { SavedRow } from "../src/view";

const row = (index: number, masked: string): SavedRow => ({
  index,
  masked,
  active: false,
  status: "ok",
  remaining: null,
  expire: 0,
  quota_unknown: false,
  expire_unknown: false,
});

describe("the row a sheet acts on", () => {
  const chosen = row(1, "••••81C2");
  it.each<[string, SavedRow[], number | null]>([
    ["unchanged list", [row(0, "••••3F9A"), row(1, "••••81C2")], 1],
    // an earlier ID was removed: the chosen one moved up, another sits at its old index
    ["the chosen ID moved", [row(0, "••••81C2"), row(1, "••••7D21")], 0],
    ["the chosen ID is gone", [row(0, "••••3F9A"), row(1, "••••7D21")], null],
    ["two IDs now end alike and neither sits at the old index", [row(0, "••••81C2"), row(2, "••••81C2")], null],
    ["two alike, one still at the old index", [row(0, "••••81C2"), row(1, "••••81C2")], 1],
    ["empty list", [], null],
  ])("%s", (_, saved, index) => {
    expect(currentRow(saved, chosen)?.index ?? null).toBe(index);
  });
});
