import { describe, expect, it } from "vitest";
import { quotaFigures, rowLine, sheetFacts, sheetNote, type QuotaFigures } from "../src/account";
import { contactLead } from "../src/contacts";
import { expiryText, previewFace, previewRows } from "../src/firstrun";
import { applyScenario, defaultView } from "../src/mock";
import type { SavedRow, SubPreview, SubView, View } from "../src/view";

const NOW = Date.UTC(2026, 10, 18, 8, 0, 0);
const LOAD = Math.floor(NOW / 1000);
const DAY = 86400;
const GIB = 1024 ** 3;

function withSub(sub: Partial<SubView>, frag = ""): View {
  const v = applyScenario(defaultView(LOAD, NOW), frag, LOAD, NOW);
  v.sub = { ...v.sub!, ...sub };
  return v;
}

describe("quota card figures", () => {
  it.each<[string, Partial<SubView>, Partial<QuotaFigures>]>([
    ["5 of 60 GB is low", { remaining: 5 * GIB, total: 60 * GIB }, { low: true, amount: ["5.0", "GB"] }],
    ["6 of 60 GB is not", { remaining: 6 * GIB, total: 60 * GIB }, { low: false, share: 10 }],
    ["0.4 % draws 2 %", { remaining: 0.004 * 100 * GIB, total: 100 * GIB }, { share: 0.4, bar: 2 }],
    ["nothing left draws nothing", { remaining: 0, total: 100 * GIB }, { share: 0, bar: 0, low: true }],
    ["no total: an amount, no share", { remaining: 300 * 1024 ** 2, total: null }, { share: null, amount: ["300", "MB"] }],
    ["unknown quota hides the share", { quota_unknown: true }, { share: null }],
    ["a remaining above the total is capped", { remaining: 300 * GIB, total: 200 * GIB }, { share: 100, bar: 100 }],
    ["no remaining: no amount", { remaining: null, total: null }, { amount: null, share: null, low: false }],
  ])("%s", (_, sub, want) => {
    expect(quotaFigures(withSub(sub))).toMatchObject(want);
  });

  it("the pill follows the lock, not the figures; days count from the service clock", () => {
    expect(quotaFigures(withSub({ expire: LOAD + 43 * DAY }))).toMatchObject({ pill: "ok", days: 43 });
    expect(quotaFigures(withSub({}, "locked-expired"))?.pill).toBe("expired");
    expect(quotaFigures(withSub({ remaining: 50 * GIB }, "locked-traffic"))?.pill).toBe("traffic_used_up");
    expect(quotaFigures({ ...withSub({}), sub: null })).toBeNull();
  });
});

const row = (r: Partial<SavedRow>): SavedRow => ({
  index: 1,
  masked: "••••81C2",
  active: false,
  status: "ok",
  remaining: 12 * GIB,
  expire: LOAD + 10 * DAY,
  quota_unknown: false,
  expire_unknown: false,
  ...r,
});

describe("saved ID rows and their sheet", () => {
  it.each<[string, Partial<SavedRow>, string]>([
    ["active", { active: true }, "当前使用"],
    ["with an expiry", {}, "有效期至 2026-11-28"],
    ["without one", { expire: 0 }, "未使用"],
  ])("row line: %s", (_, r, want) => expect(rowLine(row(r))).toBe(want));

  it.each<[string, Partial<SavedRow>, { remaining: string; expire: string }]>([
    ["figures", {}, { remaining: "12.0 GB", expire: "2026-11-28" }],
    ["no end, no limit", { expire: 0, remaining: null }, { remaining: "不限", expire: "长期有效" }],
    ["quota unreadable", { remaining: null, quota_unknown: true }, { remaining: "—", expire: "2026-11-28" }],
    ["no data for the ID", { status: null, expire: 0, remaining: null }, { remaining: "—", expire: "—" }],
  ])("facts: %s", (_, r, want) => expect(sheetFacts(row(r))).toEqual(want));

  it.each<[string, Partial<SavedRow>, boolean, string]>([
    ["confirming wins", { active: true }, true, "移除后需要重新输入服务 ID 才能再次使用"],
    ["active, even expired", { active: true, status: "expired" }, false, "正在使用此服务 ID"],
    ["locked", { status: "traffic_used_up" }, false, "此服务 ID 暂时无法连接，联系团队续用后自动恢复"],
    ["usable", {}, false, "切换到此服务 ID，连接会短暂中断"],
  ])("note: %s", (_, r, confirming, want) => expect(sheetNote(row(r), confirming)).toBe(want));
});

const preview = (p: Partial<SubPreview>): SubPreview => ({
  masked: "••••7d21",
  status: "ok",
  used: 0,
  total: 200 * GIB,
  remaining: 200 * GIB,
  expire: LOAD + 60 * DAY,
  server_now: LOAD,
  quota_unknown: false,
  expire_unknown: false,
  saved: false,
  active: false,
  ...p,
});

describe("preview card", () => {
  it.each<[string, Partial<SubPreview>, string]>([
    ["one second left", { expire: LOAD + 1 }, "2026-11-18 · 剩余 1 天"],
    ["ends now", { expire: LOAD }, "2026-11-18 · 已过 0 天"],
    ["ended 14 days ago", { expire: LOAD - 14 * DAY }, "2026-11-04 · 已过 14 天"],
    ["no end", { expire: 0 }, "长期有效"],
    ["unreadable", { expire_unknown: true, expire: LOAD }, "—"],
  ])("expiry: %s", (_, p, want) => expect(expiryText(preview(p))).toBe(want));

  it.each<[string, Partial<SubPreview>, [string, string, boolean][]]>([
    ["ok", {}, [["剩余用量", "200.0 GB", false], ["有效期至", "2027-01-17 · 剩余 60 天", false]]],
    ["ok without a limit", { remaining: null }, [["剩余用量", "不限", false], ["有效期至", "2027-01-17 · 剩余 60 天", false]]],
    ["ok, quota unreadable", { remaining: null, quota_unknown: true }, [["剩余用量", "—", false], ["有效期至", "2027-01-17 · 剩余 60 天", false]]],
    [
      "used up: only it shows 已用",
      { status: "traffic_used_up", used: 200 * GIB, remaining: 0 },
      [["已用", "200.0 GB / 200.0 GB", true], ["有效期至", "2027-01-17 · 剩余 60 天", false]],
    ],
    [
      "expired: expiry first, in the bad style",
      { status: "expired", expire: LOAD - 14 * DAY, remaining: 12.4 * GIB },
      [["有效期至", "2026-11-04 · 已过 14 天", true], ["剩余用量", "12.4 GB", false]],
    ],
  ])("rows: %s", (_, p, want) => {
    expect(previewRows(preview(p)).map((r) => [r.label, r.value, r.bad])).toEqual(want);
  });

  it.each<[string, Partial<SubPreview>, boolean, [string, string, string]]>([
    ["saved and active", { saved: true, active: true, status: "expired" }, false, ["active", "该服务 ID 已保存", "正在使用此服务 ID，无需重新导入"]],
    ["saved, usable", { saved: true }, false, ["switch", "该服务 ID 已保存", "切换到此服务 ID，连接会短暂中断"]],
    ["saved, expired", { saved: true, status: "expired" }, true, ["locked-saved", "该服务 ID 已保存", "此服务 ID 暂时无法连接，联系团队续用后自动恢复，当前连接不变"]],
    ["new on the first run", {}, true, ["import", "导入服务 ID ••••7d21？", "导入后开始连接"]],
    ["new on the add page", {}, false, ["import", "导入服务 ID ••••7d21？", "导入后切换到此服务 ID，连接会短暂中断"]],
    ["new, expired, first run", { status: "expired" }, true, ["keep", "服务 ID ••••7d21 有效期已结束", "此服务 ID 无法连接，联系团队续用后自动恢复"]],
    ["new, used up, add page", { status: "traffic_used_up" }, false, ["keep", "服务 ID ••••7d21 用量已用完", "用量用完无法连接，联系团队续用或重置后自动恢复，当前连接不变"]],
  ])("face: %s", (_, p, first, want) => {
    const f = previewFace(preview(p), first);
    expect([f.kind, f.title, f.note]).toEqual(want);
  });
});

describe("contacts lead line", () => {
  const card = { id: "x-team", name: "团队线路", tagline: "", tags: [], icon: null, action: "contact" as const, label: "咨询" };
  it.each([
    ["renew" as const, null, "续用请通过 WhatsApp 或邮箱联系团队"],
    ["consult" as const, null, null],
    ["consult" as const, card, "咨询：团队线路"],
    ["renew" as const, card, "咨询：团队线路"],
  ])("%s with %j", (purpose, showcase, want) => expect(contactLead(purpose, showcase)).toBe(want));
});
