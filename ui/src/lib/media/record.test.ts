import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import { fixture, h264Units } from '../../../tests/fixtures/media';
import { HEADER_LEN, readCursor, readRecord, writeHeader } from './record';
import { FakeClock } from './testclock';
import { MediaWorker, type SocketLike } from './worker-core';

function cursor(flags: number, w: number, h: number, pixels: number) {
  const b = new Uint8Array(HEADER_LEN + pixels);
  writeHeader(b, { kind: 2, flags, b2: 3, seq: 0, width: w, height: h, timeUs: 0 });
  new DataView(b.buffer).setUint16(12, 1, true);
  new DataView(b.buffer).setUint16(14, 2, true);
  return b;
}

describe('cursor records', () => {
  it.each([
    ['visible with an image', cursor(1 | 2, 2, 2, 16), { slot: 3, visible: true, drawnByHost: false, reference: false, size: [2, 2, 1, 2] }],
    ['hidden reference', cursor(4, 0, 0, 0), { slot: 3, visible: false, drawnByHost: false, reference: true, size: null }],
    ['drawn by the host', cursor(1 | 8 | 4, 0, 0, 0), { slot: 3, visible: true, drawnByHost: true, reference: true, size: null }],
  ])('%s', (_n, bytes, want) => {
    const c = readCursor(bytes)!;
    expect({ slot: c.slot, visible: c.visible, drawnByHost: c.drawnByHost, reference: c.reference, size: c.image && [c.image.width, c.image.height, c.image.hotX, c.image.hotY] }).toEqual(want);
  });

  it('refuses an image that runs past the record', () => {
    expect(readCursor(cursor(3, 4, 4, 63))).toBeNull();
  });
});

describe('outside bytes', () => {
  const video = h264Units(fixture('h264.264')).slice(0, 3).map((u, i) => {
    const b = new Uint8Array(HEADER_LEN + u.data.length);
    writeHeader(b, { kind: 1, flags: u.key ? 1 : 0, seq: i, width: 320, height: 240, timeUs: i * 33_000 });
    b.set(u.data, HEADER_LEN);
    return b;
  });
  const records = fc.oneof(
    fc.uint8Array({ maxLength: 200 }),
    fc.tuple(fc.constantFrom(...video, cursor(3, 2, 2, 16)), fc.array(fc.tuple(fc.nat(), fc.integer({ min: 0, max: 255 })), { maxLength: 12 }), fc.nat()).map(([s, edits, cut]) => {
      const b = Uint8Array.from(s);
      for (const [at, v] of edits) b[at % Math.min(b.length, 40)] = v;
      return b.subarray(0, Math.max(0, b.length - (cut % 30)));
    }),
  );

  it('the record and cursor readers stay inside the message', () => {
    fc.assert(
      fc.property(records, (b) => {
        const r = readRecord(b);
        if (r) {
          expect(r.headerLen).toBeGreaterThanOrEqual(24);
          expect(r.payload.byteOffset + r.payload.length).toBe(b.byteOffset + b.length);
        }
        const c = readCursor(b);
        if (c?.image) expect(c.image.rgba.byteOffset + c.image.rgba.length).toBeLessThanOrEqual(b.byteOffset + b.length);
      }),
      { numRuns: 1000 },
    );
  });

  it('the demultiplexer takes any binary message without throwing', () => {
    const clock = new FakeClock();
    const pushed: number[] = [];
    const socket: SocketLike = {
      readyState: 1,
      bufferedAmount: 0,
      binaryType: '',
      onopen: null,
      onmessage: null,
      onclose: null,
      send: () => {},
      close: () => {},
    };
    const w = new MediaWorker({
      ...{ now: clock.now, setTimer: clock.setTimer, clearTimer: clock.clearTimer, setInterval: clock.setInterval },
      timeOrigin: () => 0,
      post: () => {},
      openSocket: () => socket,
      makeView: () => ({
        video: { push: (f) => pushed.push(f.payload.length), flush() {}, reset() {}, dispose() {}, setLayout() {}, decodeAvg: 0 },
        sync: { enabled: false, onAudioClock() {}, update: () => null, stats: () => ({ skewMs: null, videoDelayMs: 0, extraMs: 0 }), reset() {} },
        audio: { setPort() {}, setExtraDelay() {}, reset() {}, push: (_s, _t, p) => pushed.push(p.length) },
        mic: { setPort() {} },
      }),
    });
    w.handle({ t: 'open', url: 'x' });
    w.handle({ t: 'view', id: 1, canvas: null });
    w.handle({ t: 'bind', ch: 0, id: 1 });
    w.handle({ t: 'sid', ch: 0, sid: 1 });
    fc.assert(
      fc.property(records, (rec) => {
        const buf = new ArrayBuffer(4 + rec.length);
        new Uint8Array(buf, 4).set(rec);
        w.demux(buf);
        clock.advance(10);
      }),
      { numRuns: 1000 },
    );
    expect(pushed.length).toBeGreaterThan(0);
  });
});
