// The page's own window (label "main"): the two operations its title bar uses.
import { invoke } from "./core";

export interface AppWindow {
  label: string;
  minimize(): Promise<void>;
  hide(): Promise<void>;
}

export function getCurrentWindow(): AppWindow {
  const label = "main";
  return {
    label,
    minimize: () => invoke<void>("window:minimize", { label }),
    hide: () => invoke<void>("window:hide", { label }),
  };
}
