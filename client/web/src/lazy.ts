import { h, type ComponentType, type FunctionComponent } from "preact";
import { useEffect, useReducer } from "preact/hooks";

// A component whose module loads the first time it is drawn, so the flows a
// user meets once or on demand stay out of the script the window loads at
// start. It draws nothing for the moment the load takes; a load that failed
// is tried again at the next draw, never in a loop.
export function lazy<P extends object>(load: () => Promise<ComponentType<P>>): FunctionComponent<P> {
  let done: ComponentType<P> | null = null;
  let loading: Promise<void> | null = null;
  return (props: P) => {
    const [, bump] = useReducer((n: number) => n + 1, 0);
    if (!done)
      loading ??= load().then(
        (c) => {
          done = c;
        },
        () => {
          loading = null;
        },
      );
    // The load may end between this draw and its effect: what counts is
    // whether this draw had the component.
    const drawn = done !== null;
    useEffect(() => {
      let live = true;
      if (!drawn) loading?.then(() => live && done && bump(undefined));
      return () => {
        live = false;
      };
    }, []);
    return done ? h(done, props) : null;
  };
}
