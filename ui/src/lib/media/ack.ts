// At most one acknowledgement per channel every 8 ms, always for the newest video record: the
// console side treats one acknowledgement as covering every older frame.

export interface Clock {
  now(): number;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(t: unknown): void;
}

export const ACK_INTERVAL_MS = 8;

export class AckCoalescer {
  private newest: number | null = null;
  private lastSent = -Infinity;
  private timer: unknown = null;

  constructor(
    private readonly clock: Clock,
    private readonly send: (seq: number) => void,
  ) {}

  push(seq: number): void {
    this.newest = seq;
    if (this.timer !== null) return;
    const wait = this.lastSent + ACK_INTERVAL_MS - this.clock.now();
    if (wait <= 0) {
      this.flush();
      return;
    }
    this.arm(wait);
  }

  // Browsers take a timer's delay in whole milliseconds, cutting off the fraction, and a loaded
  // one may fire a little early by the page's own clock: the delay is rounded up, and a timer that
  // comes before the gap has passed waits for the rest instead of sending.
  private arm(wait: number): void {
    this.timer = this.clock.setTimer(() => {
      this.timer = null;
      const rest = this.lastSent + ACK_INTERVAL_MS - this.clock.now();
      if (rest > 0) this.arm(rest);
      else this.flush();
    }, Math.ceil(wait));
  }

  private flush(): void {
    if (this.newest === null) return;
    const seq = this.newest;
    this.newest = null;
    this.lastSent = this.clock.now();
    this.send(seq);
  }

  dispose(): void {
    if (this.timer !== null) this.clock.clearTimer(this.timer);
    this.timer = null;
    this.newest = null;
  }
}

/** The 9-byte acknowledgement frame: [1][u32 session id][u32 sequence number]. */
export function ackFrame(sid: number, seq: number): ArrayBuffer {
  const buf = new ArrayBuffer(9);
  const dv = new DataView(buf);
  dv.setUint8(0, 1);
  dv.setUint32(1, sid >>> 0, true);
  dv.setUint32(5, seq >>> 0, true);
  return buf;
}
