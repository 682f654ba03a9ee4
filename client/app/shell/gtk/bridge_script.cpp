/*
 * Holds the two scripts that carry commands from the page to the application and answers back. The
 * page's invoke gives each call an id and dispatches it as an event; the bridge world strips the
 * id, posts the message to the handler and puts the id back on the answer, which settles the
 * waiting promise. The bridge's listener must be in place before the first invoke, since an event
 * nobody hears is lost and its promise never settles.
 */
#include "bridge_script.hpp"

namespace tovan::shell {

// A call is the event "tovan:call" whose detail is "<id>:<message>"; its
// answer is "tovan:reply" with "<id>:<reply>". Both are plain strings, the
// one kind of value that passes between worlds as it is, and the message
// is handed on unread.
const std::string_view kBridgeWorldScript = R"JS((() => {
  "use strict";
  const handler = window.webkit.messageHandlers.tovan;
  const answer = (id, text) =>
    window.dispatchEvent(new CustomEvent("tovan:reply", { detail: `${id}:${text}` }));
  window.addEventListener("tovan:call", (e) => {
    if (typeof e.detail !== "string") return;
    const colon = e.detail.indexOf(":");
    if (colon < 0) return;
    const id = e.detail.slice(0, colon);
    handler.postMessage(e.detail.slice(colon + 1)).then(
      (text) => answer(id, text),
      (err) => answer(id, JSON.stringify({ ok: false, error: String(err?.message ?? err) })),
    );
  });
})();
)JS";

// Ids such as "c0" hold no colon, so the first colon ends the id even though the JSON after it has
// more: "c0:{"cmd":"x","args":{}}" splits into "c0" and the whole object. An entry leaves the map
// before it settles, so a second reply with the same id is ignored. A reply without a true `ok`
// rejects the promise with its `error`. A listener that throws is logged and the rest still run.
// For dragging, "deep" lets a press on a nested element count; other values need the press on the
// region itself.
const std::string_view kBridgeScript = R"JS((() => {
  "use strict";
  const waiting = new Map();
  let next = 0;
  window.addEventListener("tovan:reply", (e) => {
    if (typeof e.detail !== "string") return;
    const colon = e.detail.indexOf(":");
    const settle = waiting.get(e.detail.slice(0, colon));
    if (!settle) return;
    waiting.delete(e.detail.slice(0, colon));
    settle(e.detail.slice(colon + 1));
  });
  const invoke = (cmd, args) =>
    new Promise((resolve) => {
      const id = `c${next++}`;
      waiting.set(id, resolve);
      window.dispatchEvent(
        new CustomEvent("tovan:call", { detail: `${id}:${JSON.stringify({ cmd, args: args ?? {} })}` }),
      );
    }).then((text) => {
      const r = JSON.parse(text);
      if (r.ok) return r.value;
      throw r.error;
    });
  const listeners = new Map();
  const listen = (event, fn) => {
    const list = listeners.get(event) ?? [];
    list.push(fn);
    listeners.set(event, list);
    return () => {
      const i = list.indexOf(fn);
      if (i >= 0) list.splice(i, 1);
    };
  };
  const deliver = (event, payload) => {
    for (const fn of listeners.get(event) ?? []) {
      try {
        fn({ event, payload });
      } catch (e) {
        console.error(e);
      }
    }
  };
  Object.defineProperty(window, "__TOVAN__", { value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, "__TOVAN_EVENT__", { value: deliver });

  // A left press inside a drag region, but not on a control, moves the window.
  const controls = "button,a,input,textarea,select,label,summary,[role=button],[contenteditable]";
  document.addEventListener(
    "mousedown",
    (e) => {
      if (e.button !== 0 || e.detail > 1 || !(e.target instanceof Element)) return;
      if (e.target.closest(controls)) return;
      const region = e.target.closest("[data-drag-region]");
      if (!region) return;
      if (region.getAttribute("data-drag-region") !== "deep" && region !== e.target) return;
      e.preventDefault();
      invoke("window:start_dragging", { label: "main" }).catch(() => {});
    },
    true,
  );
})();
)JS";

}  // namespace tovan::shell
