// Typed subscriptions to the back-end events.
import { transport } from "./transport";
import type { EventName, EventPayloads } from "./types";

export function listen<E extends EventName>(
  name: E,
  handler: (payload: EventPayloads[E]) => void,
): () => void {
  return transport().onEvent((eventName, payload) => {
    if (eventName === name) handler(payload as EventPayloads[E]);
  });
}
