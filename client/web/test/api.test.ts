import { afterEach, describe, expect, it, vi } from "vitest";
import { type Api, loadApi, makeBindings, refetchMethods, withRefetch } from "../src/api";
import { defaultView } from "../src/mock";
import type { View } from "../src/view";

const flush = () => new Promise((r) => setTimeout(r, 0));

// An inner API whose every command is recorded and answered by `answer`.
function fakeInner(answer: (command: string) => Promise<unknown>) {
  const calls: string[] = [];
  const viewListeners: ((v: View) => void)[] = [];
  const inner = makeBindings(
    (command) => {
      calls.push(command);
      return answer(command);
    },
    (event, handler) => {
      if (event === "view") viewListeners.push((v) => handler({ payload: v }));
    },
    () => Promise.reject(new Error("no window")),
  );
  return { inner, calls, viewListeners };
}

describe("withRefetch", () => {
  const view = defaultView(1_800_000_000, 1_800_000_000_000);

  it.each(refetchMethods.map((m) => [m]))("%s re-fetches after success and after failure", async (name) => {
    for (const fails of [false, true]) {
      const { inner, calls } = fakeInner((n) =>
        n === "get_view" ? Promise.resolve(view) : fails ? Promise.reject("失败了") : Promise.resolve("result"),
      );
      const api = withRefetch(inner);
      const seen: View[] = [];
      api.onView((v) => seen.push(v));
      const method = api[name] as (...a: unknown[]) => Promise<unknown>;
      const outcome = await method("a", 1).then(
        (r) => ({ ok: r }),
        (e) => ({ err: e }),
      );
      expect(outcome).toEqual(fails ? { err: "失败了" } : { ok: "result" });
      await flush();
      expect(calls).toHaveLength(2);
      expect(calls[0]).not.toBe("get_view");
      expect(calls[1]).toBe("get_view");
      expect(seen).toEqual([view]);
    }
  });

  it.each([["removeRule"], ["setOn"], ["share"], ["getView"]] as const)("%s passes through without re-fetch", async (name) => {
    const { inner, calls } = fakeInner(() => Promise.resolve(null));
    const api = withRefetch(inner);
    await (api[name] as (...a: unknown[]) => Promise<unknown>)(3);
    await flush();
    expect(calls).toHaveLength(1);
  });

  it("a failed re-fetch is silent and listeners hear pushes and re-fetches in order", async () => {
    const { inner, viewListeners } = fakeInner((n) => (n === "get_view" ? Promise.reject("boot") : Promise.resolve(null)));
    const api = withRefetch(inner);
    const a: string[] = [];
    api.onView(() => a.push("first"));
    api.onView(() => a.push("second"));
    await api.readAnnounce(["x"]);
    await flush();
    expect(a).toEqual([]);
    viewListeners.forEach((l) => l(view));
    expect(a).toEqual(["first", "second"]);
  });
});

describe("makeBindings", () => {
  const sent: [string, unknown][] = [];
  const events: string[] = [];
  const api = makeBindings(
    (command, args) => {
      sent.push([command, args]);
      return Promise.resolve(null);
    },
    (event) => events.push(event),
    () => Promise.resolve({ minimize: async () => {}, hide: async () => {} }),
  );

  it.each<[string, (a: Api) => unknown, string, unknown]>([
    ["getView", (a) => a.getView(), "get_view", {}],
    ["importSub", (a) => a.importSub("abc", true), "import_sub", { input: "abc", activate: true }],
    ["setOn", (a) => a.setOn(false), "set_on", { on: false }],
    ["updateRule", (a) => a.updateRule(2, "x.com", "proxy"), "update_rule", { index: 2, input: "x.com", action: "proxy" }],
    ["moveRule", (a) => a.moveRule(0, 3), "move_rule", { from: 0, to: 3 }],
    ["readAnnounce", (a) => a.readAnnounce(["a", "b"]), "read_announce", { ids: ["a", "b"] }],
    ["copySubId left out", (a) => a.copySubId(), "copy_sub_id", { index: null }],
    ["copySubId", (a) => a.copySubId(1), "copy_sub_id", { index: 1 }],
    ["openSite left out", (a) => a.openSite(), "open_site", { page: null }],
    ["openSite", (a) => a.openSite("terms"), "open_site", { page: "terms" }],
    ["openContact", (a) => a.openContact("email", "renew"), "open_contact", { kind: "email", purpose: "renew", showcase: null }],
    ["contactQr", (a) => a.contactQr(), "contact_qr", { showcase: null }],
    [
      "trialSendCode",
      (a) => a.trialSendCode("a@b.cn", "", "id", "ans"),
      "trial_send_code",
      { email: "a@b.cn", phone: "", captchaId: "id", captchaAnswer: "ans" },
    ],
    [
      "trialVerify",
      (a) => a.trialVerify("a@b.cn", "", "123456"),
      "trial_verify",
      { email: "a@b.cn", phone: "", emailCode: "123456", smsCode: null },
    ],
    ["acceptRules", (a) => a.acceptRules(), "accept_rules", {}],
  ])("%s", (_name, run, command, args) => {
    sent.length = 0;
    run(api);
    expect(sent).toEqual([[command, args]]);
  });

  it("subscribes to the three events by name", () => {
    api.onView(() => {});
    api.onOpenAnnounce(() => {});
    api.onOpenShare(() => {});
    expect(events).toEqual(["view", "open-announce", "open-share"]);
  });
});

describe("loadApi", () => {
  afterEach(() => {
    delete (globalThis as Record<string, unknown>).__TOVAN__;
  });

  it("inside the application without a bridge never shows demonstration data", async () => {
    const api = await loadApi({ bridge: false, protocol: "tovan:" });
    await expect(api.getView()).rejects.toThrow();
    await expect(api.setOn(true)).rejects.toThrow();
    expect(() => api.onView(() => {})).not.toThrow();
  });

  it("with the bridge, commands and events go through it", async () => {
    const invoke = vi.fn(() => Promise.resolve({ ok: 1 }));
    const listen = vi.fn();
    (globalThis as Record<string, unknown>).__TOVAN__ = { invoke, listen };
    const api = await loadApi({ bridge: true, protocol: "tovan:" });
    await expect(api.getView()).resolves.toEqual({ ok: 1 });
    api.onView(() => {});
    api.minimize();
    await vi.waitFor(() => expect(invoke).toHaveBeenCalledTimes(2));
    expect(invoke.mock.calls).toEqual([
      ["get_view", {}],
      ["window:minimize", { label: "main" }],
    ]);
    expect(listen.mock.calls[0][0]).toBe("view");
  });
});
