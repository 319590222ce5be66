// The console page's single application state, replaced as a whole on every change, with the
// quality presets, the pure operations on "My devices" and the picture geometry.
import { useSyncExternalStore } from 'react';
import type { Account, ServerState } from './lib/console/client';
import type { Problem } from './lib/console/problem';

export type Codec = 'h264' | 'h265' | 'av1';
export type Priority = 'latency' | 'clarity';

export interface QualitySettings {
  fps: number;
  bitrateKbps: number;
  maxShort: number;
  adaptive: boolean;
  codec: Codec;
  priority?: Priority;
}

export interface Device {
  code: string;
  alias: string | null;
  name: string;
  os: string;
  resume: number[] | null;
  lastUsed: number;
  quality: QualitySettings | null;
  hostKey: string | null;
}

export interface SessionFacts {
  code: string;
  name: string;
  os: string;
  resume: number[] | null;
  quality: QualitySettings | null;
  hostKey: string | null;
}

export type PresetId = 'saver' | 'balanced' | 'smooth' | 'hd' | 'native';

export interface Draft {
  digits: string[];
  preset: PresetId;
  pairing: string;
  busy: boolean;
  error: Problem | null;
}

export type EnhanceLevel = 'off' | 'low' | 'medium' | 'high';

/** What the store needs of a `RemoteSession`; the session module implements it. */
export interface StoreSession {
  readonly id: string;
  readonly code: string;
  readonly hostName: string;
  readonly settings: QualitySettings;
  readonly state: string;
  dispose(): void;
  setVisible(on: boolean): void;
  setForeground(on: boolean): void;
  serverConnected(): void;
  hostOnline(code: number): void;
  refreshLayout(): void;
  refreshCursor(): void;
  subscribe(fn: () => void): () => void;
  getVersion(): number;
}

export interface RecentEntry {
  code: string;
  name: string;
  settings: QualitySettings;
}

export interface AppInfo {
  version?: string;
  server?: string;
  pinned?: boolean;
  hostname?: string;
  lang?: string;
  configPath?: string;
}

export interface AppState<S extends StoreSession = StoreSession> {
  sessions: S[];
  view: string;
  draft: Draft | null;
  recent: RecentEntry[];
  devices: Device[];
  devicesSaved: boolean;
  confirm: null | { kind: 'close' | 'toHost'; sessions: number };
  server: ServerState;
  serverProblem: Problem | null;
  app: AppInfo | null;
  account: Account;
  decoders: string[];
  immersive: boolean;
  enhance: EnhanceLevel;
  localCursor: boolean;
}

export const MAX_DEVICES = 50;
export const MAX_RECENT = 8;
export const ENHANCE_KEY = 'tessary.enhance';
export const LOCAL_CURSOR_KEY = 'tessary.localCursor';

export const PRESETS: readonly { id: PresetId; fps: number; bitrateKbps: number; maxShort: number }[] = [
  { id: 'saver', fps: 24, bitrateKbps: 1200, maxShort: 720 },
  { id: 'balanced', fps: 30, bitrateKbps: 4000, maxShort: 1080 },
  { id: 'smooth', fps: 60, bitrateKbps: 8000, maxShort: 1080 },
  { id: 'hd', fps: 60, bitrateKbps: 16000, maxShort: 1440 },
  { id: 'native', fps: 60, bitrateKbps: 30000, maxShort: 0 },
];

export const CODEC_LABELS: Record<Codec, string> = { h264: 'H.264', h265: 'H.265 / HEVC', av1: 'AV1' };

export const emptyDraft = (): Draft => ({ digits: ['', '', '', '', '', ''], preset: 'balanced', pairing: '', busy: false, error: null });

// ---- local preferences ----

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function readPref(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writePref(key: string, value: string | null): void {
  try {
    const s = storage();
    if (value === null) s?.removeItem(key);
    else s?.setItem(key, value);
  } catch {
    /* preferences are best effort */
  }
}

export function readEnhance(): EnhanceLevel {
  const v = readPref(ENHANCE_KEY);
  return v === 'low' || v === 'medium' || v === 'high' ? v : 'off';
}

export const readLocalCursor = (): boolean => readPref(LOCAL_CURSOR_KEY) !== '0';

// ---- pure device-list functions ----

export function formatCode(code: string): string {
  return code.length === 6 ? `${code.slice(0, 3)} ${code.slice(3)}` : code;
}

export function deviceLabel(d: Pick<Device, 'alias' | 'name' | 'code'>): string {
  const alias = d.alias?.trim() ?? '';
  if (alias) return alias;
  const name = d.name?.trim() ?? '';
  return name || formatCode(d.code);
}

export function sortDevices(list: readonly Device[]): Device[] {
  return [...list].sort((a, b) => b.lastUsed - a.lastUsed);
}

export function recordDevice(list: readonly Device[], facts: SessionFacts, time: number): Device[] {
  const old = list.find((d) => d.code === facts.code);
  const name = facts.name?.trim() || old?.name || '';
  const os = facts.os?.trim() || old?.os || '';
  const rec: Device = {
    code: facts.code,
    alias: old?.alias ?? null,
    name,
    os,
    resume: facts.resume ?? old?.resume ?? null,
    quality: facts.quality ?? old?.quality ?? null,
    hostKey: facts.hostKey ?? old?.hostKey ?? null,
    lastUsed: time,
  };
  return sortDevices([rec, ...list.filter((d) => d.code !== facts.code)]).slice(0, MAX_DEVICES);
}

export function patchDevice(list: Device[], code: string, fields: Partial<Device>): Device[] {
  if (!list.some((d) => d.code === code)) return list;
  return list.map((d) => (d.code === code ? { ...d, ...fields } : d));
}

export function renameDevice(list: Device[], code: string, text: string): Device[] {
  const d = list.find((x) => x.code === code);
  if (!d) return list;
  const t = text.trim();
  return patchDevice(list, code, { alias: t && t !== d.name ? t : null });
}

export function removeDevice(list: Device[], code: string): Device[] {
  return list.filter((d) => d.code !== code);
}

export function restoreDevice(list: Device[], device: Device): Device[] {
  return sortDevices([device, ...list.filter((d) => d.code !== device.code)]).slice(0, MAX_DEVICES);
}

export function matchDevice(d: Device, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  if (deviceLabel(d).toLowerCase().includes(q) || (d.name ?? '').toLowerCase().includes(q)) return true;
  const digits = q.replace(/\s+/g, '');
  return /^\d+$/.test(digits) && d.code.includes(digits);
}

export function relativeTime(time: number | null | undefined, now: number, locale: string): string {
  if (time === null || time === undefined || !Number.isFinite(time)) return '';
  const s = Math.max(0, now - time) / 1000;
  const rtf = new Intl.RelativeTimeFormat(locale, { numeric: 'auto' });
  if (s < 60) return rtf.format(0, 'second');
  if (s < 3600) return rtf.format(-Math.floor(s / 60), 'minute');
  if (s < 86400) return rtf.format(-Math.floor(s / 3600), 'hour');
  if (s < 2592000) return rtf.format(-Math.floor(s / 86400), 'day');
  return new Date(time).toLocaleDateString(locale);
}

export function presetSettings(id: string, codec: Codec): QualitySettings {
  const p = PRESETS.find((x) => x.id === id) ?? PRESETS[1];
  return { fps: p.fps, bitrateKbps: p.bitrateKbps, maxShort: p.maxShort, adaptive: true, codec };
}

export function presetOf(s: QualitySettings): PresetId | null {
  return PRESETS.find((p) => p.fps === s.fps && p.bitrateKbps === s.bitrateKbps && p.maxShort === s.maxShort)?.id ?? null;
}

// ---- picture geometry ----

export const VIEW_LIMIT_FLOOR = 360;

export function viewLimitFor(dw: number, dh: number, vw: number, vh: number): number {
  if (!(dw > 0 && dh > 0 && vw > 0 && vh > 0)) return 0;
  const s = Math.min(vw / dw, vh / dh);
  if (s >= 1) return 0;
  return Math.max(VIEW_LIMIT_FLOOR, Math.floor(Math.min(dw, dh) * s + 0.000001));
}

export function combineCaps(a: number, b: number): number {
  if (b === 0) return a;
  if (a === 0) return b;
  return Math.min(a, b);
}

export interface Fit {
  w: number;
  h: number;
  exact: boolean;
}

export function fitSize(w: number, h: number, aw: number, ah: number): Fit {
  const s = Math.min(aw / w, ah / h);
  if (s >= 1 && s < 1.04) return { w, h, exact: true };
  return { w: Math.max(1, Math.floor(w * s)), h: Math.max(1, Math.floor(h * s)), exact: false };
}

export function enhancePlan(
  w: number,
  h: number,
  area: { w: number; h: number } | null,
  level: EnhanceLevel,
): { w: number; h: number; enhance: boolean } {
  if (level === 'off' || !(w > 0) || !(h > 0)) return { w, h, enhance: false };
  const fit = area && area.w > 0 && area.h > 0 ? fitSize(w, h, area.w, area.h) : { w, h };
  if (fit.w < w || fit.h < h) return { w, h, enhance: false };
  return { w: fit.w, h: fit.h, enhance: true };
}

// ---- the store ----

export interface DevicesBackend {
  load(): Promise<unknown[]>;
  save(devices: Device[]): Promise<void>;
}

/** Set at start by the console; tests put a fake here. */
export const devicesBackend: { current: DevicesBackend | null } = { current: null };

function initial(): AppState {
  return {
    sessions: [],
    view: 'new',
    draft: emptyDraft(),
    recent: [],
    devices: [],
    devicesSaved: false,
    confirm: null,
    server: { state: 'connecting' },
    serverProblem: null,
    app: null,
    account: { required: false, name: null, error: null },
    decoders: ['h264'],
    immersive: false,
    enhance: readEnhance(),
    localCursor: readLocalCursor(),
  };
}

let state: AppState = initial();
const listeners: (() => void)[] = [];

function commit(next: AppState): void {
  state = next;
  for (const s of next.sessions) {
    s.setVisible(next.view === 'grid' || next.view === s.id);
    s.setForeground(next.view === s.id);
  }
  for (const l of [...listeners]) l();
}

const patch = (fields: Partial<AppState>) => commit({ ...state, ...fields });

export const store = {
  get: (): AppState => state,
  subscribe(l: () => void): () => void {
    listeners.push(l);
    return () => {
      const i = listeners.indexOf(l);
      if (i >= 0) listeners.splice(i, 1);
    };
  },
  /** Back to the state of a fresh page; for tests. */
  reset(): void {
    state = initial();
    saves.dirty = false;
    saves.pending = 0;
    saves.chain = Promise.resolve();
  },
  setServer(server: ServerState): void {
    const was = state.server.state;
    const serverProblem =
      server.state === 'disconnected' ? server.reason : server.state === 'connected' ? null : state.serverProblem;
    patch({ server, serverProblem });
    if (server.state === 'connected' && was !== 'connected') for (const s of state.sessions) s.serverConnected();
  },
  hostOnline(code: number): void {
    for (const s of state.sessions) s.hostOnline(code);
  },
  setApp: (app: AppInfo | null) => patch({ app }),
  setAccount: (account: Account) => patch({ account }),
  setDecoders: (decoders: string[]) => patch({ decoders }),
  setView(view: string): void {
    if (view === 'new' && !state.draft) return store.newTab();
    patch({ view, immersive: view === 'new' || view === 'grid' ? false : state.immersive });
  },
  setImmersive: (immersive: boolean) => patch({ immersive }),
  setEnhance(enhance: EnhanceLevel): void {
    if (enhance === state.enhance) return;
    writePref(ENHANCE_KEY, enhance);
    patch({ enhance });
    for (const s of state.sessions) s.refreshLayout();
  },
  setLocalCursor(localCursor: boolean): void {
    if (localCursor === state.localCursor) return;
    writePref(LOCAL_CURSOR_KEY, localCursor ? '1' : '0');
    patch({ localCursor });
    for (const s of state.sessions) s.refreshCursor();
  },
  newTab: () => patch({ draft: state.draft ?? emptyDraft(), view: 'new', immersive: false }),
  patchDraft(fields: Partial<Draft>): void {
    if (state.draft) patch({ draft: { ...state.draft, ...fields } });
  },
  closeDraft(): void {
    if (!state.draft || state.sessions.length === 0) return;
    const last = state.sessions[state.sessions.length - 1];
    patch({ draft: null, view: state.view === 'new' ? last.id : state.view });
  },
  add(s: StoreSession): void {
    patch({
      sessions: [...state.sessions, s],
      view: s.id,
      draft: null,
      recent: state.recent.filter((r) => r.code !== s.code),
    });
  },
  remove(id: string): void {
    const i = state.sessions.findIndex((s) => s.id === id);
    if (i < 0) return;
    const gone = state.sessions[i];
    gone.dispose();
    const sessions = state.sessions.filter((s) => s.id !== id);
    const recent = [
      { code: gone.code, name: gone.hostName, settings: gone.settings },
      ...state.recent.filter((r) => r.code !== gone.code),
    ].slice(0, MAX_RECENT);
    let view = state.view;
    let draft = state.draft;
    if (sessions.length === 0) {
      draft = draft ?? emptyDraft();
      view = 'new';
    } else if (state.view === id) {
      if (i < sessions.length) view = sessions[i].id;
      else view = draft ? 'new' : sessions[sessions.length - 1].id;
    }
    commit({ ...state, sessions, recent, view, draft, immersive: view === state.view && state.immersive });
  },
  move(id: string, index: number): void {
    const from = state.sessions.findIndex((s) => s.id === id);
    if (from < 0 || index < 0 || index >= state.sessions.length || index === from) return;
    const sessions = [...state.sessions];
    const [s] = sessions.splice(from, 1);
    sessions.splice(index, 0, s);
    patch({ sessions });
  },
  cycle(step: number): void {
    const order = tabOrder(state);
    if (order.length === 0) return;
    const i = Math.max(0, order.indexOf(state.view));
    store.setView(order[(((i + step) % order.length) + order.length) % order.length]);
  },
  selectTab(n: number): void {
    const order = tabOrder(state);
    if (order.length === 0 || n < 1) return;
    store.setView(order[n >= 9 ? order.length - 1 : Math.min(n, order.length) - 1]);
  },
  setDevices: (devices: Device[], saved: boolean = state.devicesSaved) => patch({ devices, devicesSaved: saved }),
  setConfirm: (confirm: AppState['confirm']) => patch({ confirm }),
};

export function serverStatus(s: AppState): 'connected' | 'offline' | 'connecting' {
  if (s.server.state === 'connected') return 'connected';
  return s.serverProblem ? 'offline' : 'connecting';
}

export const showGrid = (s: AppState) => s.sessions.length >= 2 || (s.view === 'grid' && s.sessions.length >= 1);

export function tabOrder(s: AppState): string[] {
  return [...(showGrid(s) ? ['grid'] : []), ...s.sessions.map((x) => x.id), ...(s.draft ? ['new'] : [])];
}

// ---- saving "My devices" ----

const saves = { dirty: false, pending: 0, chain: Promise.resolve() as Promise<void> };

export const pendingSaves = () => saves.pending;

function scheduleSave(): void {
  if (!state.devicesSaved) return;
  saves.dirty = true;
  saves.pending++;
  saves.chain = saves.chain.then(async () => {
    try {
      if (!saves.dirty) return;
      saves.dirty = false;
      await devicesBackend.current?.save(state.devices);
    } catch (e) {
      console.warn("can't save the devices", e);
    } finally {
      saves.pending--;
    }
  });
}

export function applyDevices(list: Device[]): void {
  if (list === state.devices) return;
  store.setDevices(list);
  scheduleSave();
}

export async function loadSavedDevices(): Promise<void> {
  let loaded: unknown[] | null = null;
  try {
    const r = await devicesBackend.current?.load();
    loaded = Array.isArray(r) ? r : null;
  } catch (e) {
    console.warn("can't load the saved devices", e);
  }
  const mem = state.devices;
  const fresh = (loaded ?? []).filter(isDevice).filter((d) => !mem.some((m) => m.code === d.code));
  store.setDevices(sortDevices([...mem, ...fresh]).slice(0, MAX_DEVICES), loaded !== null);
  if (loaded !== null && mem.length > 0) scheduleSave();
}

function isDevice(v: unknown): v is Device {
  const d = v as Device;
  return typeof d === 'object' && d !== null && typeof d.code === 'string' && typeof d.lastUsed === 'number';
}

export async function flushDevicesSave(): Promise<void> {
  if (saves.pending === 0) return;
  await Promise.race([saves.chain, new Promise((r) => setTimeout(r, 1500))]);
}

export const rememberFacts = (facts: SessionFacts) => applyDevices(recordDevice(state.devices, facts, Date.now()));
export const rememberQuality = (code: string, quality: QualitySettings) =>
  applyDevices(patchDevice(state.devices, code, { quality }));
export const renameSavedDevice = (code: string, text: string) => applyDevices(renameDevice(state.devices, code, text));
export const forgetSavedDevice = (code: string) => applyDevices(removeDevice(state.devices, code));
export const restoreSavedDevice = (d: Device) => applyDevices(restoreDevice(state.devices, d));

// ---- hooks ----

export function useStore<T>(select: (s: AppState) => T): T {
  return useSyncExternalStore(store.subscribe, () => select(state));
}

interface Versioned {
  subscribe(fn: () => void): () => void;
  getVersion(): number;
}

const noSubscribe = () => () => {};

export function useSession(s: Versioned | null | undefined): number {
  return useSyncExternalStore(s ? s.subscribe : noSubscribe, () => (s ? s.getVersion() : 0));
}
