// Opening sessions from the form or "My devices", closing tabs, reopening, and the guarded close
// of the console window and switch to host mode.
import { toProblem } from '../console/problem';
import { flushDevicesSave, pendingSaves, rememberFacts, rememberQuality, emptyDraft, store, type QualitySettings } from '../../store';
import { RemoteSession } from './session';

/** The desktop application's side of closing; set at start by the console. */
export const shell: { current: { destroyWindow(): void; switchToHost(): Promise<void> } | null } = { current: null };

let pendingOpen: RemoteSession | null = null;

function remember(s: RemoteSession): void {
  rememberFacts({ code: s.code, name: s.hostName, os: s.hostOs, resume: s.resumeToken(), quality: s.settings, hostKey: s.hostKey });
}

export async function openSession(code: string, settings: QualitySettings, options: { pairing?: string | null } = {}): Promise<void> {
  const st = store.get();
  const existing = (st.sessions as RemoteSession[]).find((s) => s.code === code);
  if (existing) {
    if (st.view === 'new') store.closeDraft();
    store.setView(existing.id);
    if (existing.state === 'closed') {
      if (options.pairing) existing.pairWith(options.pairing);
      else existing.reconnect();
    }
    return;
  }
  if (!store.get().draft) store.newTab();
  if (store.get().draft?.busy) return;
  store.patchDraft({ digits: code.split(''), busy: true, error: null });
  const saved = store.get().devices.find((d) => d.code === code);
  const s = new RemoteSession(code, settings, saved, options.pairing ?? null);
  pendingOpen = s;
  try {
    await s.open();
    if (pendingOpen !== s) {
      s.dispose();
      return;
    }
    store.add(s);
    if (s.sid !== null) remember(s);
    s.onConnected = () => remember(s);
    s.onSettingsChange = () => rememberQuality(s.code, s.settings);
  } catch (e) {
    s.dispose();
    if (pendingOpen === s) store.patchDraft({ busy: false, error: toProblem(e) });
  } finally {
    if (pendingOpen === s) pendingOpen = null;
  }
}

export function cancelDraft(): void {
  if (!store.get().draft || store.get().sessions.length === 0) return;
  pendingOpen = null;
  store.closeDraft();
}

export function closeTab(view: string): void {
  if (view === 'new') return cancelDraft();
  if (view === 'grid') return;
  store.remove(view);
}

export function reopenLastClosed(): void {
  const r = store.get().recent[0];
  if (!r) return;
  store.newTab();
  void openSession(r.code, r.settings);
}

export function focusCurrentSession(): void {
  const v = store.get().view;
  (store.get().sessions as RemoteSession[]).find((s) => s.id === v)?.focus();
}

export function clearDraft(): void {
  store.patchDraft(emptyDraft());
}

const liveCount = () => store.get().sessions.filter((s) => s.state !== 'closed').length;

/** Whether the main window may close now; otherwise it asks first or closes after saving. */
export function confirmClose(): boolean {
  const n = liveCount();
  if (n > 0) {
    store.setConfirm({ kind: 'close', sessions: n });
    return false;
  }
  if (pendingSaves() > 0) {
    void flushDevicesSave().then(() => shell.current?.destroyWindow());
    return false;
  }
  return true;
}

export function switchToHostMode(): void {
  // Closed tabs hold no connection: with nothing to disconnect there is nothing to confirm.
  const n = liveCount();
  if (n === 0) void confirmAction('toHost');
  else store.setConfirm({ kind: 'toHost', sessions: n });
}

export async function confirmAction(kind: 'close' | 'toHost'): Promise<void> {
  store.setConfirm(null);
  await flushDevicesSave();
  if (kind === 'toHost') await shell.current?.switchToHost().catch(() => {});
  else shell.current?.destroyWindow();
}
