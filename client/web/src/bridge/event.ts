// Event subscriptions through the window's bridge object.
import { bridge, type BridgeEvent } from "./core";

export function listen(event: string, handler: (e: BridgeEvent) => void): void {
  try {
    bridge().listen(event, handler);
  } catch {
    // a missing subscription only means no pushes; the page re-fetches anyway
  }
}
