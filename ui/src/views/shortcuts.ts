// The console's own keyboard shortcuts; a live session's keys belong to the remote computer.
import { closeTab, reopenLastClosed } from '../lib/session/manager';
import type { RemoteSession } from '../lib/session/session';
import { store, tabOrder } from '../store';

export const BLOCKED = new Set(['r', 'p', 'f', 'g', 'j', 'u']);

/** The console's own shortcut for a key, or null when the key isn't one. */
export function shortcutOf(e: Pick<KeyboardEvent, 'ctrlKey' | 'altKey' | 'metaKey' | 'shiftKey' | 'key' | 'code'>): (() => void) | null {
  if (!e.ctrlKey || e.altKey || e.metaKey) return null;
  const st = store.get();
  if (st.confirm) return null;
  const current = (st.sessions as RemoteSession[]).find((s) => s.id === st.view);
  if (current?.state === 'live') return null;
  const k = e.key.toLowerCase();
  if (e.key === 'Tab') return () => store.cycle(e.shiftKey ? -1 : 1);
  if (e.key === 'PageDown') return () => store.cycle(e.shiftKey ? -1 : 1);
  if (e.key === 'PageUp') return () => store.cycle(-1);
  if (k === 't') return e.shiftKey ? reopenLastClosed : store.newTab;
  if (k === 'w' && !e.shiftKey) return () => closeTab(store.get().view);
  const digit = /^Digit([1-9])$/.exec(e.code);
  if (digit && !e.shiftKey) {
    const n = Number(digit[1]);
    return () => {
      if (n === 9 || n <= tabOrder(store.get()).length) store.selectTab(n);
    };
  }
  return null;
}
