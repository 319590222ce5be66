// Page half of the desktop bridge: command calls and the event inbox. The native half (the
// application shell) registers a script message handler named "ipc" that answers each
// {cmd, args} with {ok} or {err}, and pushes events through window.__TESSARY_IPC__.dispatch.

export interface IpcReply {
  ok?: unknown;
  err?: unknown;
}

interface MessageHandler {
  postMessage(msg: { cmd: string; args: Record<string, unknown> }): Promise<IpcReply> | IpcReply | undefined;
}

interface BridgeGlobals {
  webkit?: { messageHandlers?: { ipc?: MessageHandler } };
  __TESSARY_WINDOW__?: { label: string };
  __TESSARY_IPC__?: { dispatch(name: string, payload: unknown): void };
}

type Listener = (payload: unknown) => void;

const g = globalThis as unknown as BridgeGlobals;
const listeners = new Map<string, Set<Listener>>();

/** True when the page runs inside the desktop application's web view. */
export function isDesktop(): boolean {
  return g.__TESSARY_WINDOW__ !== undefined || g.webkit?.messageHandlers?.ipc !== undefined;
}

/** Label of the window this page lives in, as the shell set it before any module ran. */
export function windowLabel(): string {
  return g.__TESSARY_WINDOW__?.label ?? 'main';
}

/** Calls a command; resolves with its result, rejects with its error value unchanged. */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = g.webkit?.messageHandlers?.ipc;
  if (!handler) throw { kind: 'failed', detail: 'not running in the desktop application' };
  const reply = (await handler.postMessage({ cmd, args })) ?? {};
  if (typeof reply === 'object' && reply !== null && 'err' in reply) throw reply.err;
  return (reply as IpcReply).ok as T;
}

/** Registers a local listener for events that the native half dispatches. */
export function addListener(name: string, fn: Listener): () => void {
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  set.add(fn);
  return () => {
    set.delete(fn);
    if (set.size === 0) listeners.delete(name);
  };
}

function dispatch(name: string, payload: unknown): void {
  const set = listeners.get(name);
  if (!set) return;
  for (const fn of [...set]) {
    try {
      fn(payload);
    } catch (e) {
      console.warn('event listener failed', name, e);
    }
  }
}

// The inbox exists before any listener, so an event pushed early is delivered to nobody rather
// than thrown at an undefined global.
if (g.__TESSARY_IPC__ === undefined) g.__TESSARY_IPC__ = { dispatch };
