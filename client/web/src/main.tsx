import { render } from "preact";
import { loadApi } from "./api";
import { App } from "./app";
import { placeBreaks } from "./breaks";
import "./style.css";
import "./pages.css";

// Words in the address steer only the demonstration build.
const query = new URLSearchParams(__DEMO__ ? location.search : "");
if (query.has("still")) document.documentElement.classList.add("still");

placeBreaks();
loadApi().then((api) => {
  const root = document.getElementById("app")!;
  render(<App api={api} />, root);
  if (query.has("bottom")) {
    const toBottom = () => document.querySelector(".body")?.scrollTo(0, 1_000_000);
    new MutationObserver(toBottom).observe(root, { childList: true, subtree: true });
    setTimeout(toBottom, 50);
  }
});
