import { describe, expect, it } from "vitest";
import type { ComponentChildren, VNode } from "preact";
import { pieces } from "../src/breaks";

// The text with "|" where a line may end and [..] around what stays on one line.
function marked(text: string): string {
  const show = (p: ComponentChildren): string => {
    if (typeof p === "string") return p;
    const v = p as VNode<{ children: string }>;
    return v.type === "wbr" ? "|" : `[${v.props.children}]`;
  };
  return (pieces(text) ?? [text]).map(show).join("");
}

// Whether `part` reads as one run in the marked text: no break inside and
// each of its spaces held.
const whole = (text: string, part: string) =>
  marked(text)
    .replace(/\[([^\]]*)\]/g, (_, run: string) => run.replaceAll(" ", "\u00a0"))
    .includes(part.replaceAll(" ", "\u00a0"));

describe("where lines of Chinese text may end", () => {
  it.each<[string, string[], string[]]>([
    // text, runs that stay whole, places a line may end (after the text given)
    ["点这个按钮连接或断开，全部应用都会生效", ["生效", "应用", "断开，"], ["断开，"]],
    ["为海外业务网站与应用提供稳定连接", ["网站", "应用", "业务"], ["海外", "业务"]],
    ["国内网站直接连接，其他经澜栈。名单每天自动更新", ["其他经澜栈。", "网站"], ["连接，", "澜栈。"]],
    ["设置 › 更多服务：团队的其他业务，点「咨询」直接联系团队", ["设置 › 更多服务：", "联系", "「咨询」"], ["业务，"]],
    ["在设置 › 联系团队，通过 WhatsApp 或邮箱说明出现的提示和时间", ["设置 › 联系团队，"], ["团队，"]],
    ["如果这个邮箱领过试用，验证码已发到 ab***@x.cn，10 分钟内有效。", ["10 分钟", "ab***@x.cn，"], ["试用，"]],
    ["5 分钟内失败 3 次后会停止自动重试。点「重试」，仍不行就联系团队", ["5 分钟", "3 次", "点「重试」，"], ["重试。"]],
    ["在手机上打开澜栈，点「添加服务 ID」→「扫码」扫一下", ["「添加服务 ID」→", "澜栈，"], ["澜栈，", "→"]],
    ["有效期已结束或用量已用完：澜栈会停止连接", ["已用完："], ["已用完："]],
  ])("%s", (text, kept, ends) => {
    for (const part of kept) expect(whole(text, part), `${part} in ${marked(text)}`).toBe(true);
    for (const end of ends) expect(marked(text), end).toContain(`${end}|`);
  });

  it.each([
    ["a text with no Chinese is left as it is", "Tovan 1.1.4 · 06:12"],
    ["so is one that has nowhere to end", "点「重试」"],
  ])("%s", (_, text) => {
    expect(marked(text)).toBe(text);
  });

  it("a line never ends before closing punctuation or after an opening one", () => {
    for (const text of ["点「重试」，仍不行", "（可选）：填写「备注」。", "服务「一」、「二」；「三」"]) {
      expect(marked(text)).not.toMatch(/\|[，。、；：？）」》】…”’›]|[（「《【“‘]\|/);
    }
  });
});
