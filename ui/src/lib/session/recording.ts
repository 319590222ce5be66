// The record-every-session preference and the names proposed for recordings.
import { readPref, writePref } from '../../store';

export const RECORD_ALWAYS_KEY = 'corvantis.recordAlways';

export const loadRecordAlways = (): boolean => readPref(RECORD_ALWAYS_KEY) === '1';
export const saveRecordAlways = (on: boolean): void => writePref(RECORD_ALWAYS_KEY, on ? '1' : null);

const two = (n: number) => String(n).padStart(2, '0');

/** "2026-03-03 09h05m07s - OFFICE-PC", in local time. */
export function recordingName(label: string, t: Date): string {
  const date = `${String(t.getFullYear()).padStart(4, '0')}-${two(t.getMonth() + 1)}-${two(t.getDate())}`;
  return `${date} ${two(t.getHours())}h${two(t.getMinutes())}m${two(t.getSeconds())}s - ${label}`;
}
