// Command calls through the bridge object that the application window puts
// into the page's global scope before the page's script runs.
//
// The bridge, as the window provides it:
//   __TOVAN__.invoke(command, args)  -> Promise of the command's JSON result;
//                                      rejects with the command's error text
//   __TOVAN__.listen(event, handler) -> handler({ event, payload }) for every
//                                      push of that event
// The window serves the page on its own "tovan:" scheme.

export interface BridgeEvent {
  event: string;
  payload: unknown;
}

export interface Bridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: BridgeEvent) => void): unknown;
}

export function bridge(): Bridge {
  const b = (globalThis as { __TOVAN__?: Bridge }).__TOVAN__;
  if (!b) throw new Error("bridge missing");
  return b;
}

export function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return bridge().invoke(command, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}
