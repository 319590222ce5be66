// Pure rules of the console views: code entry, bitrate scale and text, grid columns, key tables.

// ---- code entry ----

export interface CodeEntry {
  digits: string[];
  pairing: string;
  /** The box that takes the focus afterwards. */
  focus: number;
}

/**
 * Digits typed or pasted from box `k`: they fill that box and the following ones; a paste from the
 * first box that carries exactly six more digits brings the pairing code along.
 */
export function enterDigits(digits: readonly string[], pairing: string, k: number, text: string): CodeEntry | null {
  const d = text.replace(/\D/g, '');
  if (!d) return null;
  const next = [...digits];
  let i = k;
  let j = 0;
  while (i < 6 && j < d.length) next[i++] = d[j++];
  const rest = d.slice(j);
  return { digits: next, pairing: k === 0 && rest.length === 6 ? rest : pairing, focus: Math.min(i, 5) };
}

export const codeOf = (digits: readonly string[]) => digits.join('');
export const validCode = (code: string) => /^[1-9]\d{5}$/.test(code);

// ---- bitrate ----

export const B0 = 500;
export const B1 = 50000;

export function bitratePosition(kbps: number): number {
  const b = Math.min(B1, Math.max(B0, kbps));
  return (100 * Math.log(b / B0)) / Math.log(B1 / B0);
}

export function positionBitrate(p: number): number {
  const r = B0 * (B1 / B0) ** (p / 100);
  return r >= 10000 ? Math.round(r / 1000) * 1000 : Math.round(r / 100) * 100;
}

export function formatBitrate(kbps: number): string {
  if (kbps >= 1000) return `${(kbps / 1000).toFixed(kbps < 10000 ? 1 : 0)} Mbps`;
  return `${Math.round(kbps)} kbps`;
}

export function rttClass(rounded: number): 'good' | 'ok' | 'bad' {
  return rounded < 60 ? 'good' : rounded < 150 ? 'ok' : 'bad';
}

// ---- grid ----

export function gridColumns(tiles: number): number {
  if (tiles <= 1) return 1;
  if (tiles <= 4) return 2;
  if (tiles <= 9) return 3;
  return 4;
}

// ---- key combinations ----

export interface Combo {
  label: string;
  keys: string[];
}

const WINDOWS: Combo[] = [
  { label: 'combo.winStart', keys: ['MetaLeft'] },
  { label: 'combo.altTab', keys: ['AltLeft', 'Tab'] },
  { label: 'combo.winD', keys: ['MetaLeft', 'KeyD'] },
  { label: 'combo.winE', keys: ['MetaLeft', 'KeyE'] },
  { label: 'combo.winR', keys: ['MetaLeft', 'KeyR'] },
  { label: 'combo.taskManager', keys: ['ControlLeft', 'ShiftLeft', 'Escape'] },
  { label: 'combo.altF4', keys: ['AltLeft', 'F4'] },
  { label: 'combo.printScreen', keys: ['PrintScreen'] },
];
const LINUX: Combo[] = [
  { label: 'combo.super', keys: ['MetaLeft'] },
  { label: 'combo.altTab', keys: ['AltLeft', 'Tab'] },
  { label: 'combo.superD', keys: ['MetaLeft', 'KeyD'] },
  { label: 'combo.terminal', keys: ['ControlLeft', 'AltLeft', 'KeyT'] },
  { label: 'combo.altF2', keys: ['AltLeft', 'F2'] },
  { label: 'combo.superL', keys: ['MetaLeft', 'KeyL'] },
  { label: 'combo.altF4', keys: ['AltLeft', 'F4'] },
  { label: 'combo.printScreen', keys: ['PrintScreen'] },
];
const MAC: Combo[] = [
  { label: 'combo.cmdTab', keys: ['MetaLeft', 'Tab'] },
  { label: 'combo.spotlight', keys: ['MetaLeft', 'Space'] },
  { label: 'combo.missionControl', keys: ['ControlLeft', 'ArrowUp'] },
  { label: 'combo.forceQuit', keys: ['MetaLeft', 'AltLeft', 'Escape'] },
  { label: 'combo.cmdQ', keys: ['MetaLeft', 'KeyQ'] },
  { label: 'combo.lockMac', keys: ['ControlLeft', 'MetaLeft', 'KeyQ'] },
  { label: 'combo.screenshotMac', keys: ['MetaLeft', 'ShiftLeft', 'Digit5'] },
];

export type ComboFamily = 'windows' | 'linux' | 'mac' | null;

export function comboFamily(platform: string | null, os: string): ComboFamily {
  if (platform === 'android') return null;
  if (platform === 'mac') return 'mac';
  if (platform === 'linux') return 'linux';
  const name = (os ?? '').toLowerCase();
  if (platform === 'windows' || name === '' || name.includes('windows')) return 'windows';
  if (name.startsWith('macos')) return 'mac';
  return 'linux';
}

export function comboTable(family: ComboFamily): Combo[] {
  return family === 'windows' ? WINDOWS : family === 'linux' ? LINUX : family === 'mac' ? MAC : [];
}

/** Every path separator is a line-break opportunity. */
export function pathParts(path: string): string[] {
  return path.split(/(?<=[\\/])/);
}

// ---- stage overlay ----

/**
 * The class of a session's state overlay. Its backdrop blur comes only once a picture has been on
 * the stage: before that the stage is one colour, which a blur leaves as it is, and without a GPU
 * each frame of the turning spinner recomputed the blur for tens of milliseconds, holding back
 * the new session's first picture.
 */
export const stageOverlayClass = (s: { pictured: boolean }): string => (s.pictured ? 'stage-overlay' : 'stage-overlay bare');
