// A session's statistics: the console's figures each second with the worker's decode time and
// picture/sound timing, and whether they changed as the views show them.
import type { SessionEvent } from '../console/client';
import { num, readStats } from './events';

export interface SyncStats {
  skewMs: number | null;
  videoDelayMs: number;
  extraMs: number;
}

export class SessionStats {
  stats: ReturnType<typeof readStats> = { fps: 0, kbps: 0, rttMs: null, width: 0, height: 0, decodeMs: 0, direct: false };
  syncStats: SyncStats = { skewMs: null, videoDelayMs: 0, extraMs: 0 };
  /** The worker's latest figures, taken into `stats` and `syncStats` at the console's next. */
  videoSync: SyncStats = { ...this.syncStats };
  decodeMs = 0;
  /** The statistics as the views were last woken for them. */
  private lastShown = '';

  fromWorker(decodeMs: number, sync: unknown): void {
    this.decodeMs = num(decodeMs);
    const s = (sync ?? {}) as Record<string, unknown>;
    this.videoSync = { skewMs: typeof s.skewMs === 'number' ? s.skewMs : null, videoDelayMs: num(s.videoDelayMs), extraMs: num(s.extraMs) };
  }

  /**
   * Takes the console's statistics; true when the views should be woken. A still screen still
   * gets its statistics every second: when they read the same as the last ones, the views would
   * redraw nothing. The sound's buffer target (`soundTargetMs`) changes without an event of its
   * own: the sound line reads it when the statistics wake the views.
   */
  onEvent(e: SessionEvent, soundTargetMs: number | undefined): boolean {
    this.stats = readStats(e, this.decodeMs);
    this.syncStats = this.videoSync;
    const shown = this.shown(soundTargetMs);
    if (shown === this.lastShown) return false;
    this.lastShown = shown;
    return true;
  }

  /** The figures as the views show them: whole frames a second, kilobits and milliseconds. */
  private shown(soundTargetMs: number | undefined): string {
    const { stats: st, syncStats: sy } = this;
    const ms = (v: number | null | undefined) => (v === null || v === undefined ? null : Math.round(v));
    return JSON.stringify([
      Math.round(st.fps), Math.round(st.kbps), ms(st.rttMs), st.width, st.height, ms(st.decodeMs), st.direct,
      ms(sy.skewMs), ms(sy.videoDelayMs), sy.extraMs, ms(soundTargetMs),
    ]);
  }
}
