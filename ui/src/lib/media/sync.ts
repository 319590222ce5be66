// Decides when a video frame is due so that it is shown with the sound of the same capture
// time, and how much extra delay the sound needs when the picture lags behind it.

export interface SyncStats {
  skewMs: number | null;
  videoDelayMs: number;
  extraMs: number;
}

const MAX_SAMPLES = 600;
const SAMPLE_AGE_MS = 3000;
const PRESENT_MS = 8;
const MAX_HOLD_MS = 500;

/** Rounds to a whole millisecond with halves going up. */
const roundHalfUp = (x: number) => Math.floor(x + 0.5);

export class SyncController {
  enabled = false;
  extraMs = 0;
  private audio: number | null = null;
  private audioBase: number | null = null;
  private video: { at: number; off: number }[] = [];
  private lastUpdate = -Infinity;
  private delayAvg = 0;

  onAudioClock(hostUs: number, at: number, appliedMs: number): void {
    const off = at - hostUs / 1000;
    if (this.audio === null || Math.abs(off - this.audio) > 40) this.audio = off;
    else this.audio += (off - this.audio) / 10;
    this.audioBase = this.audio - appliedMs;
  }

  /** Returns the due time (worker milliseconds) of a frame that arrived now. */
  onVideo(captureUs: number, now: number, decodeMs: number): number {
    const host = captureUs / 1000;
    this.video.push({ at: now, off: now + decodeMs + PRESENT_MS - host });
    let drop = 0;
    while (drop < this.video.length && this.video[drop].at < now - SAMPLE_AGE_MS) drop++;
    if (this.video.length - drop > MAX_SAMPLES) drop = this.video.length - MAX_SAMPLES;
    if (drop > 0) this.video.splice(0, drop);
    let due = now;
    if (this.enabled && this.audio !== null) {
      due = Math.min(now + MAX_HOLD_MS, Math.max(now, host + this.audio - decodeMs - PRESENT_MS));
    }
    this.delayAvg += (due - now - this.delayAvg) / 10;
    return due;
  }

  /** Re-evaluates the extra audio delay; returns the new value, or null when unchanged. */
  update(now: number): number | null {
    let value = this.extraMs;
    if (!this.enabled || this.audioBase === null) {
      value = 0;
    } else if (now - this.lastUpdate >= 2000 && this.video.length >= 10) {
      const offs = this.sortedOffsets();
      const p90 = offs[Math.min(offs.length - 1, Math.floor(offs.length * 0.9))];
      const need = Math.min(300, Math.max(0, p90 - this.audioBase));
      if (need > this.extraMs + 15) value = roundHalfUp(need + 5);
      else if (need < this.extraMs - 30) value = need === 0 ? 0 : roundHalfUp(need + 5);
    }
    if (value === this.extraMs) return null;
    this.lastUpdate = now;
    this.extraMs = value;
    return value;
  }

  stats(): SyncStats {
    let skewMs: number | null = null;
    if (this.audioBase !== null && this.video.length > 0) {
      const offs = this.sortedOffsets();
      skewMs = this.audioBase - offs[Math.floor(offs.length * 0.5)];
    }
    return { skewMs, videoDelayMs: Math.max(0, this.delayAvg), extraMs: this.extraMs };
  }

  reset(): void {
    this.audio = null;
    this.audioBase = null;
    this.video = [];
    this.delayAvg = 0;
  }

  private sortedOffsets(): number[] {
    return this.video.map((s) => s.off).sort((a, b) => a - b);
  }
}
