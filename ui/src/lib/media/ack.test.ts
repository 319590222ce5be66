import { describe, expect, it } from 'vitest';
import { AckCoalescer, ackFrame } from './ack';
import { FakeClock } from './testclock';

function setup() {
  const clock = new FakeClock();
  const sent: [number, number][] = [];
  const ack = new AckCoalescer(clock, (seq) => sent.push([clock.t, seq]));
  return { clock, sent, ack };
}

describe('AckCoalescer', () => {
  it('acknowledges the first record at once and the next after the 8 ms gap', () => {
    const { clock, sent, ack } = setup();
    clock.t = 100;
    ack.push(1);
    clock.advance(2);
    ack.push(2);
    expect(sent).toEqual([[100, 1]]);
    clock.advance(10);
    expect(sent).toEqual([
      [100, 1],
      [108, 2],
    ]);
  });

  it('sends the newest number when several arrive inside one gap', () => {
    const { clock, sent, ack } = setup();
    clock.t = 50;
    ack.push(10);
    clock.advance(1);
    ack.push(11);
    clock.advance(1);
    ack.push(12);
    clock.advance(20);
    expect(sent).toEqual([
      [50, 10],
      [58, 12],
    ]);
  });

  it('never sends more than one per 8 ms under a steady stream', () => {
    const { clock, sent, ack } = setup();
    for (let i = 0; i < 1000; i++) {
      ack.push(i);
      clock.advance(1);
    }
    clock.advance(50);
    for (let i = 1; i < sent.length; i++) expect(sent[i][0] - sent[i - 1][0]).toBeGreaterThanOrEqual(8);
    expect(sent[sent.length - 1][1]).toBe(999);
  });

  it.each([0.3, 0.9, 2.5])('keeps the 8 ms gap when timers fire %f ms early', (early) => {
    const clock = new FakeClock();
    const sent: number[] = [];
    const ack = new AckCoalescer({ now: clock.now, clearTimer: clock.clearTimer, setTimer: (fn, ms) => clock.setTimer(fn, Math.max(ms - early, ms / 2)) }, () => sent.push(clock.t));
    for (let i = 0; i < 200; i++) {
      ack.push(i);
      clock.advance(0.25);
    }
    clock.advance(50);
    expect(sent.length).toBeGreaterThan(5);
    for (let i = 1; i < sent.length; i++) expect(sent[i] - sent[i - 1]).toBeGreaterThanOrEqual(8);
  });

  it('forgets a pending number when disposed', () => {
    const { clock, sent, ack } = setup();
    ack.push(1);
    ack.push(2);
    ack.dispose();
    clock.advance(100);
    expect(sent.map((s) => s[1])).toEqual([1]);
    expect(clock.pending).toBe(0);
  });

  it('builds the 9-byte frame little-endian', () => {
    expect([...new Uint8Array(ackFrame(0x01020304, 0xfffffffe))]).toEqual([1, 4, 3, 2, 1, 0xfe, 0xff, 0xff, 0xff]);
  });
});
