// Adaptive jitter buffer of the playout worklet. Sizes are counted in input samples (48 kHz);
// the output may run at another rate, which the read step absorbs by interpolation.

export interface JitterStats {
  bufferedMs: number;
  targetMs: number;
  extraMs: number;
  underruns: number;
  skips: number;
  /** The longest wait between two arrivals since the previous reading: what the input made the buffer bridge. */
  gapMs: number;
}

export class JitterBuffer {
  readonly perMs: number;
  readonly cap: number;
  private readonly baseStep: number;
  private readonly ring: [Float32Array, Float32Array];
  private readonly windowFrames: number;
  private readonly fadeLen: number;
  private write = 0;
  private read = 0;
  playing = false;
  private starved = false;
  private rebuffer = false;
  target: number;
  extra = 0;
  private avg = 0;
  private low = Infinity;
  private windowLeft: number;
  private calm = 0;
  private fade = 0;
  private anchors: { pos: number; hostUs: number }[] = [];
  private lateBase: number | null = null;
  private lateAt = 0;
  private lateNow = 0;
  private lateWindows = new Array<number>(30).fill(0);
  private lateIndex = 0;
  private lastArrival: number | null = null;
  private gapMax = 0;
  underruns = 0;
  skips = 0;

  constructor(
    readonly inputRate: number,
    readonly outputRate: number,
  ) {
    this.perMs = inputRate / 1000;
    this.baseStep = inputRate / outputRate;
    this.cap = Math.round(2000 * this.perMs);
    this.ring = [new Float32Array(this.cap), new Float32Array(this.cap)];
    this.windowFrames = Math.round((2000 * outputRate) / 1000);
    this.windowLeft = this.windowFrames;
    this.fadeLen = Math.max(1, Math.round((3 * outputRate) / 1000));
    this.target = 60 * this.perMs;
  }

  get fill(): number {
    return this.write - this.read;
  }

  get goal(): number {
    return this.target + this.extra;
  }

  push(planes: Float32Array[], start: boolean, hostUs: number, arrivalMs: number): void {
    if (planes.length === 0 || planes[0].length === 0) return;
    if (this.starved) {
      this.starved = false;
      if (!start) {
        this.target = Math.min(400 * this.perMs, this.target + 20 * this.perMs);
        this.underruns++;
        this.calm = 0;
      }
    }
    if (this.lastArrival !== null) this.gapMax = Math.max(this.gapMax, arrivalMs - this.lastArrival);
    this.lastArrival = arrivalMs;
    this.measureLateness(arrivalMs, hostUs / 1000);
    let n = planes[0].length;
    let skip = 0;
    if (n > this.cap - 2) {
      skip = n - (this.cap - 2);
      n = this.cap - 2;
    }
    const over = this.write + n - this.read - (this.cap - 2);
    if (over > 0) this.read += over;
    this.anchors.push({ pos: this.write, hostUs: hostUs + (skip / this.perMs) * 1000 });
    while (this.anchors.length > 1 && (this.anchors[1].pos <= this.read || this.anchors.length > 256)) {
      this.anchors.shift();
    }
    for (let c = 0; c < 2; c++) {
      const src = planes[Math.min(c, planes.length - 1)];
      const dst = this.ring[c];
      let w = this.write % this.cap;
      for (let k = 0; k < n; k++) {
        dst[w] = src[skip + k];
        if (++w === this.cap) w = 0;
      }
    }
    this.write += n;
  }

  private measureLateness(a: number, h: number): void {
    const transit = a - h;
    if (this.lateBase !== null) this.lateBase += ((a - this.lateAt) / 1000) * 10;
    this.lateAt = a;
    if (this.lateBase === null || transit < this.lateBase) {
      this.lateBase = transit;
      return;
    }
    const late = transit - this.lateBase;
    if (late > 250) {
      this.lateBase = transit;
      return;
    }
    this.lateNow = Math.max(this.lateNow, late);
    this.target = Math.max(this.target, Math.min(400, late + 30) * this.perMs);
  }

  pull(out: Float32Array[], frames: number): void {
    if (!this.playing) {
      if (this.fill < this.goal) {
        for (const ch of out) ch.fill(0, 0, frames);
        return;
      }
      this.playing = true;
      this.fade = 0;
      this.avg = this.fill;
    }
    if (this.fill > this.goal + 150 * this.perMs) {
      this.read = this.write - this.goal;
      this.avg = this.goal;
      this.fade = 0;
      this.skips++;
    }
    this.low = Math.min(this.low, this.fill);
    this.avg += (this.fill - this.avg) * 0.02;
    const e = (this.avg - this.goal) / this.perMs;
    let rate = 0;
    if (e > 10) rate = Math.min(0.02, (e - 10) / 2000);
    else if (e < -10) rate = -Math.min(0.01, (-e - 10) / 2000);
    const step = this.baseStep * (1 + rate);
    const rebuffering = this.rebuffer;
    const nch = Math.min(out.length, 2);
    let k = 0;
    for (; k < frames; k++) {
      const i = Math.floor(this.read);
      if (i + 1 >= this.write) break;
      let gain = 1;
      if (this.fade < this.fadeLen) {
        gain = this.fade / this.fadeLen;
        this.fade++;
      }
      if (rebuffering) gain *= 1 - k / frames;
      const t = this.read - i;
      const a = i % this.cap;
      const b = (i + 1) % this.cap;
      for (let c = 0; c < nch; c++) {
        const r = this.ring[c];
        out[c][k] = (r[a] + (r[b] - r[a]) * t) * gain;
      }
      this.read += step;
    }
    for (let c = nch; c < out.length; c++) out[c].set(out[nch - 1].subarray(0, k));
    if (k < frames) {
      for (const ch of out) ch.fill(0, k, frames);
      this.playing = false;
      if (!rebuffering) this.starved = true;
    }
    if (rebuffering) {
      this.rebuffer = false;
      this.playing = false;
    }
    this.calm += k * step;
    this.adapt(frames);
  }

  private adapt(frames: number): void {
    this.windowLeft -= frames;
    if (this.windowLeft > 0) return;
    this.windowLeft = this.windowFrames;
    const min = this.low;
    this.low = Infinity;
    let recent = this.lateNow;
    for (const v of this.lateWindows) recent = Math.max(recent, v);
    const floor = Math.max(40, Math.min(400, recent + 30)) * this.perMs;
    this.lateWindows[this.lateIndex] = this.lateNow;
    this.lateIndex = (this.lateIndex + 1) % 30;
    this.lateNow = 0;
    if (
      this.playing &&
      min !== Infinity &&
      this.calm >= 20000 * this.perMs &&
      min > 25 * this.perMs + this.extra &&
      this.target > floor
    ) {
      this.target = Math.max(floor, this.target - 5 * this.perMs);
    }
  }

  setExtra(ms: number): void {
    const extra = Math.max(0, Math.round(ms * this.perMs));
    if (this.playing && extra - this.extra > 60 * this.perMs) this.rebuffer = true;
    this.extra = extra;
  }

  /** Host time of the sample about to be played and the part of the extra delay in the buffer. */
  clock(): { hostUs: number; appliedMs: number } | null {
    if (!this.playing || this.rebuffer) return null;
    let a: { pos: number; hostUs: number } | null = null;
    for (const x of this.anchors) {
      if (x.pos <= this.read) a = x;
      else break;
    }
    if (!a) return null;
    return {
      hostUs: a.hostUs + ((this.read - a.pos) / this.perMs) * 1000,
      appliedMs: Math.min(this.extra, Math.max(0, this.avg - this.target)) / this.perMs,
    };
  }

  reset(): void {
    this.write = 0;
    this.read = 0;
    this.playing = false;
    this.starved = false;
    this.rebuffer = false;
    this.avg = 0;
    this.low = Infinity;
    this.windowLeft = this.windowFrames;
    this.calm = 0;
    this.target = 60 * this.perMs;
    this.anchors = [];
    this.lateBase = null;
    this.lateNow = 0;
    this.lateWindows.fill(0);
    this.lastArrival = null;
  }

  /** Starts a new span for `gapMs`: an underrun and the wait that caused it land in the same reading. */
  stats(): JitterStats {
    const gapMs = this.gapMax;
    this.gapMax = 0;
    return {
      bufferedMs: Math.max(0, this.fill) / this.perMs,
      targetMs: this.target / this.perMs,
      extraMs: this.extra / this.perMs,
      underruns: this.underruns,
      skips: this.skips,
      gapMs,
    };
  }
}

/**
 * Tells the playout's idle spells: nothing arrived and nothing played for `limit` output frames
 * (the page then suspends the audio context, whose rendering would otherwise run on silence),
 * and the first block that arrives after one (the page resumes it).
 */
export class QuietWatch {
  idle = false;
  private quiet = 0;

  constructor(private readonly limit: number) {}

  /** A block arrived; true when it ends an idle spell. */
  arrived(): boolean {
    this.quiet = 0;
    if (!this.idle) return false;
    this.idle = false;
    return true;
  }

  /** `frames` were rendered, sound among them when `playing`; true when an idle spell begins. */
  rendered(frames: number, playing: boolean): boolean {
    if (this.idle) return false;
    this.quiet = playing ? 0 : this.quiet + frames;
    if (this.quiet < this.limit) return false;
    this.idle = true;
    return true;
  }
}
