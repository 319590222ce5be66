// The console's replies and session events as the session reads them. They come from outside the
// page, so every field is checked: a missing or mistyped one reads as empty, never as a throw.
import type { SessionEvent } from '../console/client';
import { toProblem, type Problem } from '../console/problem';
import type { Notice } from './notices';

export interface Display {
  name?: string;
  width: number;
  height: number;
  primary?: boolean;
  [field: string]: unknown;
}

export const num = (v: unknown, d = 0): number => (typeof v === 'number' && Number.isFinite(v) ? v : d);
export const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const strOrNull = (v: unknown): string | null => (typeof v === 'string' ? v : null);
const strList = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);

function readDisplays(v: unknown): Display[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter((d): d is Record<string, unknown> => typeof d === 'object' && d !== null)
    .map((d) => ({ ...d, name: str(d.name), width: num(d.width), height: num(d.height), primary: d.primary === true }));
}

/** A resume token is kept only as the console gives it: 16 bytes. */
function readResume(v: unknown): number[] | null {
  return Array.isArray(v) && v.length === 16 && v.every((x) => Number.isInteger(x) && x >= 0 && x <= 255) ? (v as number[]) : null;
}

/** The session id of a `connect` reply, NaN when it has none. */
export const replySid = (reply: Record<string, unknown> | null | undefined): number => num(reply?.sid, NaN);

/** What a successful `connect` reply tells of the session; empty names keep the ones known. */
export function readReply(reply: Record<string, unknown>) {
  return {
    resume: readResume(reply.resume),
    hostKey: strOrNull(reply.hostKey),
    safety: strOrNull(reply.safety),
    hostName: str(reply.hostName),
    hostOs: str(reply.hostOs),
  };
}

export function readHello(e: SessionEvent) {
  return {
    hostName: str(e.hostname),
    hostOs: str(e.os),
    platform: strOrNull(e.platform),
    actions: strList(e.actions),
    version: str(e.version),
    ...readDisplaysEvent(e),
    codecs: strList(e.codecs),
    files: e.files === true,
  };
}

export function readDisplaysEvent(e: SessionEvent): { displays: Display[]; current: number } {
  return { displays: readDisplays(e.displays), current: num(e.current) };
}

/** The console's statistics, with the worker's own decode time. */
export function readStats(e: SessionEvent, decodeMs: number) {
  return {
    fps: num(e.fps), kbps: num(e.kbps), rttMs: typeof e.rttMs === 'number' ? e.rttMs : null,
    width: num(e.width), height: num(e.height), decodeMs, direct: e.direct === true,
  };
}

export function readEncoder(e: SessionEvent) {
  return { codec: e.codec, name: str(e.name), hardware: e.hardware === true, width: num(e.width), height: num(e.height) };
}

/** The host's microphone state; any other value than a text is kept as its text. */
export function readMic(e: SessionEvent): { state: string | null; detail: string | null } {
  const state = typeof e.state === 'string' ? e.state : e.state === undefined || e.state === null ? null : String(e.state);
  return { state, detail: strOrNull(e.detail) };
}

export function readNotice(e: SessionEvent): Notice | null {
  const n = e.notice;
  return typeof n === 'object' && n !== null && typeof (n as Notice).kind === 'string' ? (n as Notice) : null;
}

export function readRecording(e: SessionEvent): { active: boolean; files: string[]; error: string | null } {
  return { active: e.active === true, files: strList(e.files), error: strOrNull(e.error) };
}

export function readClosed(e: SessionEvent): { reason: Problem; retry: boolean } {
  return {
    reason: toProblem(typeof e.reason === 'object' && e.reason !== null ? e.reason : { kind: 'sessionEnded' }),
    retry: e.retry === true,
  };
}
