// Event subscriptions through the framework's event commands, which the access-control list
// checks against the window's label.
import { addListener, invoke, windowLabel } from './core';

export const WindowEvents = {
  resized: 'tessary://resize',
  closeRequested: 'tessary://close-requested',
} as const;

export type Unlisten = () => void;

/** Subscribes to an application or window event; resolves once the shell has accepted it. */
export async function listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const off = addListener(event, (p) => handler(p as T));
  try {
    await invoke('plugin:event|listen', { event, target: windowLabel() });
  } catch (e) {
    off();
    throw e;
  }
  return () => {
    off();
    invoke('plugin:event|unlisten', { event, target: windowLabel() }).catch(() => {});
  };
}

export async function once<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  let un: Unlisten | null = null;
  un = await listen<T>(event, (p) => {
    un?.();
    handler(p);
  });
  return un;
}

export function emit(event: string, payload?: unknown): Promise<void> {
  return invoke('plugin:event|emit', { event, payload });
}

export function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  return invoke('plugin:event|emit_to', { target, event, payload });
}

/**
 * Returns at once a function that ends the subscription; the real unlisten arrives later, and
 * calling the returned function before that ends it as soon as it exists.
 */
export function subscribe<T>(event: string, handler: (payload: T) => void): Unlisten {
  let done = false;
  let un: Unlisten | null = null;
  listen<T>(event, handler).then(
    (u) => (done ? u() : (un = u)),
    (e) => console.warn('event subscription refused', event, e),
  );
  return () => {
    done = true;
    un?.();
  };
}
