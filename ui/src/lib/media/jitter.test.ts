import { describe, expect, it } from 'vitest';
import { JitterBuffer, QuietWatch } from './jitter';

const BLOCK = 128;
const ms = (n: number) => n * 48;

/** Pushes `n` ms of a constant value as one block, stamped with host time hostMs. */
function push(jb: JitterBuffer, n: number, hostMs: number, arrivalMs: number, start = false, value = 0.5, planes = 2) {
  const p = Array.from({ length: planes }, () => new Float32Array(ms(n)).fill(value));
  jb.push(p, start, hostMs * 1000, arrivalMs);
}

function pull(jb: JitterBuffer, frames = BLOCK) {
  const out = [new Float32Array(frames), new Float32Array(frames)];
  jb.pull(out, frames);
  return out;
}

describe('jitter buffer', () => {
  it('plays silence below the goal and starts at the goal with a 3 ms fade-in', () => {
    const jb = new JitterBuffer(48000, 48000);
    push(jb, 59, 0, 0);
    const silent = pull(jb);
    expect(silent[0].every((v) => v === 0)).toBe(true);
    expect(jb.playing).toBe(false);
    push(jb, 1, 59, 59);
    const out = pull(jb, 200);
    expect(jb.playing).toBe(true);
    expect(out[0][0]).toBe(0);
    expect(out[0][72]).toBeCloseTo(0.5 * (72 / 144));
    expect(out[0][150]).toBeCloseTo(0.5);
  });

  it('an underrun raises the target by 20 ms unless the next block starts a stream', () => {
    const jb = new JitterBuffer(48000, 48000);
    push(jb, 60, 0, 0);
    pull(jb, ms(61));
    expect(jb.stats().underruns).toBe(0);
    push(jb, 20, 60, 60);
    expect(jb.stats()).toMatchObject({ targetMs: 80, underruns: 1 });
    pull(jb, ms(200));
    push(jb, 20, 1000, 1000, true);
    expect(jb.stats()).toMatchObject({ targetMs: 80, underruns: 1 });
  });

  it('lateness of 120 ms raises the target to 150 at once; a 300 ms jump resets the base', () => {
    const jb = new JitterBuffer(48000, 48000);
    push(jb, 20, 0, 1000);
    push(jb, 20, 20, 1020 + 120);
    // 120 ms late, less the base's creep of 10 ms per second over the 0.14 s between arrivals.
    expect(jb.stats().targetMs).toBeCloseTo(150 - 1.4, 6);
    push(jb, 20, 40, 1040 + 420);
    expect(jb.stats().targetMs).toBeCloseTo(150 - 1.4, 6);
  });

  it('lowers the target 5 ms every 2 s after 20 s of calm, down to 40 ms', () => {
    const jb = new JitterBuffer(48000, 48000);
    push(jb, 20, 0, 0);
    // Start at 100 ms by an underrun-free lateness of 70 ms, then stream steadily.
    push(jb, 20, 20, 20 + 70);
    expect(jb.stats().targetMs).toBeGreaterThan(99);
    let host = 40;
    const targets: number[] = [];
    for (let block = 0; block < 3000 * 2; block++) {
      if (jb.fill < ms(120)) {
        push(jb, 20, host, host + 70);
        host += 20;
      }
      pull(jb, 480);
      if (block % 200 === 0) targets.push(jb.stats().targetMs);
    }
    // Lateness of 70 is remembered for a minute, so the floor stays 100 until it is forgotten.
    const final = jb.stats().targetMs;
    expect(final).toBeLessThan(100);
    expect(final).toBeGreaterThanOrEqual(40);
    expect(jb.stats().underruns).toBe(0);
  });

  it('a rise of the extra delay above 60 ms rebuffers; smaller rises play on slower', () => {
    const jb = new JitterBuffer(48000, 48000);
    push(jb, 100, 0, 0);
    pull(jb);
    jb.setExtra(100);
    const faded = pull(jb);
    expect(faded[0][BLOCK - 1]).toBeLessThan(0.01);
    expect(jb.playing).toBe(false);
    push(jb, 50, 100, 100);
    pull(jb);
    expect(jb.playing).toBe(false);
    push(jb, 20, 150, 150);
    pull(jb);
    expect(jb.playing).toBe(true);

    const jb2 = new JitterBuffer(48000, 48000);
    push(jb2, 100, 0, 0);
    pull(jb2);
    jb2.setExtra(50);
    pull(jb2);
    expect(jb2.playing).toBe(true);
  });

  it('skips to exactly the goal when the fill is 150 ms above it', () => {
    const jb = new JitterBuffer(48000, 48000);
    push(jb, 60, 0, 0);
    pull(jb);
    push(jb, 300, 60, 60);
    pull(jb, 1);
    expect(jb.stats().skips).toBe(1);
    expect(jb.fill).toBeCloseTo(ms(60) - 1, 0);
  });

  it('at a 44.1 kHz output each frame advances 48000/44100 input samples', () => {
    const jb = new JitterBuffer(48000, 44100);
    push(jb, 200, 0, 0);
    pull(jb, 441);
    const before = jb.fill;
    pull(jb, 441);
    expect(before - jb.fill).toBeCloseTo(480 * (1 + Math.min(0.02, ((jb as unknown as { avg: number }).avg / 48 - 60 - 10) / 2000)), -1);
  });

  it('a mono block fills both channels', () => {
    const jb = new JitterBuffer(48000, 48000);
    push(jb, 80, 0, 0, false, 0.25, 1);
    const out = pull(jb, 400);
    expect(out[1][300]).toBeCloseTo(0.25);
    expect(out[0][300]).toBeCloseTo(0.25);
  });

  it('a block longer than the ring keeps its last cap − 2 samples and moves its anchor', () => {
    const jb = new JitterBuffer(48000, 48000);
    push(jb, 2100, 0, 0);
    expect(jb.fill).toBe(jb.cap - 2);
    const skipped = ms(2100) - (jb.cap - 2);
    pull(jb);
    // The fill is far above the goal, so playback skipped to the goal first.
    const read = jb.cap - 2 - ms(60) + BLOCK;
    expect(jb.clock()!.hostUs / 1000).toBeCloseTo((skipped + read) / 48, 6);
  });

  it('reports the longest wait between arrivals with the underrun it caused, not one playback caused', () => {
    // 20 ms blocks sent every 20 ms, a consumer pulling at `speed` times the input's rate, and
    // arrivals from `holdFrom` held until `holdTo`; a statistics reading every second.
    function run(speed: number, holdFrom = Infinity, holdTo = 0) {
      const jb = new JitterBuffer(48000, 48000);
      const readings = [jb.stats()];
      let pullAt = 0;
      for (let t = 0; t < 4000; t += 20) {
        const arrival = t >= holdFrom && t < holdTo ? holdTo : t;
        for (; pullAt < arrival; pullAt += BLOCK / 48 / speed) {
          pull(jb);
          if (Math.floor(pullAt / 1000) < Math.floor((pullAt + BLOCK / 48 / speed) / 1000)) readings.push(jb.stats());
        }
        push(jb, 20, t, arrival);
      }
      // An underrun the input caused shows a wait longer than the target the buffer had.
      const byInput = readings.slice(1).map((r, i) => ({ underruns: r.underruns - readings[i].underruns, gapMs: r.gapMs, excused: r.gapMs > readings[i].targetMs }));
      return byInput.filter((r) => r.underruns > 0);
    }
    for (const [what, speed, holdFrom, holdTo, excused] of [
      ['a consumer 10 % too fast for arrivals on time', 1.1, Infinity, 0, false],
      ['a steady consumer and arrivals held back 320 ms', 1, 1500, 1800, true],
    ] as const) {
      const underran = run(speed, holdFrom, holdTo);
      expect(underran.length, what).toBeGreaterThan(0);
      for (const r of underran) expect(r.excused, `${what}: ${r.underruns} underrun(s) after a ${r.gapMs} ms wait`).toBe(excused);
    }
    expect(run(1).length).toBe(0);
  });

  it('reports the host time being played, ten per second at most by the worklet', () => {
    const jb = new JitterBuffer(48000, 48000);
    expect(jb.clock()).toBeNull();
    push(jb, 60, 1000, 0);
    pull(jb, 480);
    expect(jb.clock()!.hostUs).toBeCloseTo(1_010_000, -2);
  });
});

describe('quiet watch', () => {
  it('goes idle once after a second of neither arrivals nor sound, and wakes on the next block only', () => {
    const q = new QuietWatch(48_000);
    const events: string[] = [];
    const render = (playing: boolean, blocks: number) => {
      for (let i = 0; i < blocks; i++) if (q.rendered(BLOCK, playing)) events.push('idle');
    };
    render(true, 1000); // sound plays: never idle
    render(false, 374); // 47 872 frames of silence: not yet a second
    expect(events).toEqual([]);
    expect(q.arrived()).toBe(false); // a block while awake restarts the count and wakes nothing
    render(false, 374);
    expect(events).toEqual([]);
    render(false, 1);
    expect(events).toEqual(['idle']);
    render(false, 1000); // told once per spell
    expect(events).toEqual(['idle']);
    expect(q.arrived()).toBe(true);
    expect(q.arrived()).toBe(false);
    render(false, 375);
    expect(events).toEqual(['idle', 'idle']);
  });
});
