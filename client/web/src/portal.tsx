import { render, type ComponentChildren } from "preact";
import { useLayoutEffect, useRef } from "preact/hooks";

// Draws its children into a box at the end of `host`, outside the parent's
// own element. Preact's compatibility layer has this too, but costs the
// page about 5 KB of script.
export function Portal({ host, children }: { host: Element; children: ComponentChildren }) {
  const box = useRef<HTMLDivElement | null>(null);
  useLayoutEffect(() => {
    const el = document.createElement("div");
    el.style.display = "contents";
    host.appendChild(el);
    box.current = el;
    return () => {
      render(null, el);
      el.remove();
      box.current = null;
    };
  }, [host]);
  // Every draw of the parent draws the children again, in the parent's
  // layout pass, so refs inside are set before the parent's layout effects.
  useLayoutEffect(() => {
    if (box.current) render(children, box.current);
  });
  return null;
}
