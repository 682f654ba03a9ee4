import { describe, expect, it } from "vitest";
import {
  checkRule,
  CONTROL_HOST,
  dragTarget,
  formatUpdated,
  parseRuleInput,
  rowOffset,
  trimSpace,
  type Drag,
} from "../src/rules";

const describeParsed = (text: string) => {
  const r = parseRuleInput(text);
  return r.ok ? `${r.matcher.kind} ${r.matcher.value}` : r.error;
};

const EMPTY = "请输入域名或 IP";
const INVALID = "只支持域名、IP 或 IP 段";
const OWN = "澜栈的服务地址无需添加规则";

describe("parseRuleInput reads input as the application's rule parser does", () => {
  const label63 = "a".repeat(63);
  const label64 = "a".repeat(64);
  const name253 = `${label63}.${label63}.${label63}.${"b".repeat(61)}`;
  const own = CONTROL_HOST;
  const parent = own.slice(own.indexOf(".") + 1);
  // the same table as the application's own parser tests
  it.each([
    // domains, cleaned of what surrounds a host name
    [" Shop.TEST ", "domain shop.test"],
    ["\u3000shop.test\t\u00a0\n", "domain shop.test"],
    ["HTTPS://user:pw@Shop.Test:8443/a/b?q=1#frag", "domain shop.test"],
    ["shop.test?q=1", "domain shop.test"],
    ["shop.test#x", "domain shop.test"],
    ["user@shop.test", "domain shop.test"],
    ["a@b@shop.test", "domain shop.test"],
    ["*.shop.test", "domain shop.test"],
    ["*.*.shop.test", "domain shop.test"],
    [".shop.test.", "domain shop.test"],
    ["..shop.test..", "domain shop.test"],
    ["shop.test:443", "domain shop.test"],
    ["[shop.test]", "domain shop.test"],
    ["x-1.shop.test", "domain x-1.shop.test"],
    ["shop.t1", "domain shop.t1"],
    [`${label63}.test`, `domain ${label63}.test`],
    [name253, `domain ${name253}`],
    [`x.${own}`, `domain x.${own}`],
    // addresses and ranges
    ["1.2.3.4", "ip 1.2.3.4/32"],
    ["1.2.3.4:8080", "ip 1.2.3.4/32"],
    ["http://1.2.3.4:8080/path", "ip 1.2.3.4/32"],
    ["10.1.2.3/8", "ip 10.0.0.0/8"],
    ["1.2.3.4/+24", "ip 1.2.3.0/24"],
    ["1.2.3.4/024", "ip 1.2.3.0/24"],
    ["1.2.3.4/0000000000032", "ip 1.2.3.4/32"],
    ["0.0.0.0/0", "ip 0.0.0.0/0"],
    ["[2001:DB8::1]:443", "ip 2001:db8::1/128"],
    ["[2001:db8::1]", "ip 2001:db8::1/128"],
    ["https://[2001:db8::1]:443/x", "ip 2001:db8::1/128"],
    ["2001:db8::1/32", "ip 2001:db8::/32"],
    ["2001:db8::1/0128", "ip 2001:db8::1/128"],
    ["[2001:db8::1]/64", "ip 2001:db8::/64"],
    ["::ffff:10.1.2.3", "ip ::ffff:10.1.2.3/128"],
    ["::ffff:10.1.2.3/104", "ip ::ffff:10.0.0.0/104"],
    ["::10.1.2.3", "ip ::a01:203/128"],
    // after a user part the "/" is a path, not a prefix
    ["http://u@10.1.2.3/8", "ip 10.1.2.3/32"],
    ["[1.2.3.4]:80", "ip 1.2.3.4/32"],
    ["*.1.2.3.4", "ip 1.2.3.4/32"],
    // refusals
    ["", EMPTY],
    ["   ", EMPTY],
    ["\u3000\u2003", EMPTY],
    ["http://", INVALID],
    ["shop.test:abc", INVALID],
    ["localhost", INVALID],
    ["shop.123", INVALID],
    ["-a.shop.test", INVALID],
    ["a-.shop.test", INVALID],
    ["shop..test", INVALID],
    ["shop_1.test", INVALID],
    ["bücher.test", INVALID],
    [`${label64}.test`, INVALID],
    [`${name253}b`, INVALID],
    ["1.2.3.4/33", INVALID],
    ["1.2.3.4/", INVALID],
    ["1.2.3.4/-1", INVALID],
    ["1.2.3.4/+", INVALID],
    ["1.2.3.4/256", INVALID],
    ["1.2.3.4/99999999999999999999", INVALID],
    ["2001:db8::1/129", INVALID],
    ["1.2.3.256", INVALID],
    ["fe80::1%eth0", INVALID],
    [own, OWN],
    [`${own}.`, OWN],
    [`https://${own}/sub`, OWN],
    [parent, OWN],
  ])("%j -> %s", (input, out) => {
    expect(describeParsed(input)).toBe(out);
  });

  it("lower-cases only A to Z, as the application does", () => {
    // the Kelvin sign lower-cases to "k" in JavaScript, never in the application
    expect(describeParsed("\u212Aey.test")).toBe(INVALID);
    expect(describeParsed("İ.test")).toBe(INVALID);
  });

  it("trims the application's white space, not that of String.trim", () => {
    expect(trimSpace("\u0085a\u0085")).toBe("a");
    expect(trimSpace("\ufeffa\ufeff")).toBe("\ufeffa\ufeff");
    expect(describeParsed("\ufeffshop.test")).toBe(INVALID);
  });
});

describe("checkRule answers as add_rule and update_rule would", () => {
  const rows = [
    { kind: "domain" as const, value: "shop.test" },
    { kind: "ip" as const, value: "10.0.0.0/8" },
  ];
  const full = Array.from({ length: 200 }, (_, i) => ({ kind: "domain" as const, value: `r${i}.test` }));
  const err = (r: ReturnType<typeof checkRule>) => (r.ok ? "ok" : r.error);
  it.each([
    ["new rule", "new.test", rows, null, "ok"],
    ["same matcher after cleaning, whatever the action", "https://*.SHOP.test:443/x", rows, null, "这条规则已存在"],
    ["same range written otherwise", "[10.0.0.0]/+08", rows, null, "这条规则已存在"],
    ["editing a rule to its own value", "shop.test", rows, 0, "ok"],
    ["editing a rule to another rule's value", "10.9.9.9/8", rows, 0, "这条规则已存在"],
    ["a duplicate in a full list is a duplicate first", "r5.test", full, null, "这条规则已存在"],
    ["a new rule in a full list", "other.test", full, null, "最多 200 条规则"],
    ["editing in a full list", "other.test", full, 3, "ok"],
    ["editing a rule that is gone", "other.test", rows, 2, INVALID],
    ["a refused input keeps the parser's text", "localhost", rows, null, INVALID],
  ])("%s", (_, input, list, index, out) => {
    expect(err(checkRule(input, list, index))).toBe(out);
  });
});

describe("formatUpdated", () => {
  const at = (y: number, mo: number, d: number, h: number, mi: number) => new Date(y, mo - 1, d, h, mi).getTime() / 1000;
  const now = new Date(2026, 11, 17, 15, 0);
  it.each([
    [null, ""],
    [0, ""],
    [at(2026, 12, 17, 9, 5), "今天 09:05 更新"],
    [at(2026, 3, 3, 18, 40), "03-03 18:40 更新"],
    [at(2026, 12, 16, 23, 59), "12-16 23:59 更新"],
  ])("%s -> %j", (t, out) => {
    expect(formatUpdated(t, now)).toBe(out);
  });
});

describe("dragging a rule", () => {
  it.each([
    ["1.5 rows down goes to 2", 0, 1.5 * 52, 2],
    ["half a row up stays", 2, -26, 2],
    ["half a row down goes one further", 1, 26, 2],
    ["beyond the end holds at the last", 1, 10 * 52, 3],
    ["beyond the start holds at the first", 2, -10 * 52, 0],
  ])("%s", (_, from, dy, to) => {
    expect(dragTarget(from, dy, 52, 4)).toBe(to);
  });

  it("shifts the rows the dragged rule passes by one row height", () => {
    const down: Drag = { from: 0, to: 2, dy: 78, h: 52, y0: 0 };
    expect([0, 1, 2, 3].map((p) => rowOffset(p, down))).toEqual([78, -52, -52, 0]);
    const up: Drag = { from: 3, to: 1, dy: -100, h: 50, y0: 0 };
    expect([0, 1, 2, 3].map((p) => rowOffset(p, up))).toEqual([0, 50, 50, -100]);
    expect(rowOffset(1, null)).toBe(0);
  });
});
