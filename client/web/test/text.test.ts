import { describe, expect, it } from "vitest";
import { GENERIC_ERROR, daysLeft, errorText, formatDate, formatDateTime, formatElapsed, formatSize } from "../src/text";

describe("errorText", () => {
  it.each([
    ["服务 ID 无效，请检查后重新输入", "服务 ID 无效，请检查后重新输入"],
    [new Error("最多保存 10 个服务 ID"), "最多保存 10 个服务 ID"],
    ["连接失败 (os error 10061)", GENERIC_ERROR],
    ["连接失败 OS Error 5", GENERIC_ERROR],
    ["无法访问 HTTP 服务", GENERIC_ERROR],
    ["无法访问 https 服务", GENERIC_ERROR],
    ["无法写入 C:\\Users\\a", GENERIC_ERROR],
    ["无法写入 /home/a", GENERIC_ERROR],
    ["connection refused", GENERIC_ERROR],
    ["", GENERIC_ERROR],
    [null, GENERIC_ERROR],
    [undefined, GENERIC_ERROR],
    [{ message: "服务 ID 无效" }, GENERIC_ERROR],
    [42, GENERIC_ERROR],
  ])("%j -> %s", (input, want) => {
    expect(errorText(input)).toBe(want);
  });
});

describe("formatSize", () => {
  it.each([
    [0, "0 MB"],
    [524288, "1 MB"],
    [524287, "0 MB"],
    [1073741823, "1024 MB"],
    [1073741824, "1.0 GB"],
    [1610612736, "1.5 GB"],
    [Math.round(107.6 * 1024 ** 3), "107.6 GB"],
    [1024 ** 3 * 1.05, "1.1 GB"],
  ])("%d bytes -> %s", (n, want) => {
    expect(formatSize(n)).toBe(want);
  });
});

describe("daysLeft", () => {
  const now = 1_800_000_000;
  it.each([
    [now, 0],
    [now - 100, 0],
    [now + 1, 1],
    [now + 86400, 1],
    [now + 86401, 2],
    [now + 43 * 86400, 43],
  ])("until %d -> %d", (until, want) => {
    expect(daysLeft(until, now)).toBe(want);
  });
});

describe("formatElapsed", () => {
  it.each([
    [-5000, "0:00"],
    [0, "0:00"],
    [59999, "0:59"],
    [65000, "1:05"],
    [123000, "2:03"],
    [3599999, "59:59"],
    [3600000, "1:00:00"],
    [3605000, "1:00:05"],
    [3723000, "1:02:03"],
    [36000000, "10:00:00"],
  ])("%d ms -> %s", (ms, want) => {
    expect(formatElapsed(ms)).toBe(want);
  });
});

describe("formatDate and formatDateTime (UTC+8)", () => {
  it.each([
    [Date.UTC(2025, 2, 7, 1, 5) / 1000, "2025-03-07", "2025-03-07 09:05"],
    [Date.UTC(2025, 11, 31, 16, 0) / 1000, "2026-01-01", "2026-01-01 00:00"],
    [Date.UTC(2025, 11, 31, 15, 59) / 1000, "2025-12-31", "2025-12-31 23:59"],
    [0, "1970-01-01", "1970-01-01 08:00"],
  ])("%d", (seconds, date, dateTime) => {
    expect(formatDate(seconds)).toBe(date);
    expect(formatDateTime(seconds)).toBe(dateTime);
  });
});
