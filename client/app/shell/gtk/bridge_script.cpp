#include "bridge_script.hpp"

namespace tovan::shell {

const std::string_view kBridgeScript = R"JS((() => {
  "use strict";
  const handler = window.webkit.messageHandlers.tovan;
  const invoke = (cmd, args) =>
    handler.postMessage(JSON.stringify({ cmd, args: args ?? {} })).then((text) => {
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
