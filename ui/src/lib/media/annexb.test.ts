import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import { fixture, h264Units, mp4AvcC } from '../../../tests/fixtures/media';
import { annexbToAvc, avcC, codecString, findSps, splitUnits } from './annexb';

describe('codec strings', () => {
  it.each([
    ['h264', [0, 0, 0, 1, 0x67, 0x64, 0x00, 0x33, 0xac], 'avc1.640033'],
    ['h264', [0, 0, 1, 0x67, 0x42, 0xc0, 0x1e, 0xda], 'avc1.42c01e'],
    ['h264', [0, 0, 1, 0x65, 0x88], 'avc1.640033'],
    ['h264', [0, 0, 1, 0x67, 0x42, 0xc0], 'avc1.640033'],
    ['h265', [], 'hvc1.1.6.L153.B0'],
    ['av1', [], 'av01.0.13M.08'],
  ] as const)('%s %j', (codec, bytes, out) => expect(codecString(codec, new Uint8Array(bytes))).toBe(out));
});

describe('Annex-B to AVC', () => {
  it('length-prefixes the slices, takes the first SPS and PPS aside and drops AUDs', () => {
    const sps = [0x67, 0x42, 0xc0, 0x1e, 0xda];
    const pps = [0x68, 0xce, 0x3c, 0x80];
    const idr = [0x65, 0x88, 0x84, 0x00, 0x21];
    const key = new Uint8Array([0, 0, 0, 1, ...sps, 0, 0, 1, ...pps, 0, 0, 0, 1, ...idr]);
    const r = annexbToAvc(key);
    expect([...r.sps!]).toEqual(sps);
    expect([...r.pps!]).toEqual(pps);
    expect([...r.data]).toEqual([0, 0, 0, 5, ...idr]);
    const desc = avcC(r.sps!, r.pps!);
    expect(desc.length).toBe(11 + sps.length + pps.length);
    expect([...desc]).toEqual([1, 0x42, 0xc0, 0x1e, 0xff, 0xe1, 0, 5, ...sps, 1, 0, 4, ...pps]);
    const d = annexbToAvc(new Uint8Array([0, 0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x41, 0x9a, 0x02]));
    expect([...d.data]).toEqual([0, 0, 0, 3, 0x41, 0x9a, 0x02]);
    expect(d.sps).toBeNull();
  });

  it("builds the same avcC as ffmpeg's MP4 of the fixture", () => {
    const aus = h264Units(fixture('h264.264'));
    const first = annexbToAvc(aus[0].data);
    expect(aus[0].key).toBe(true);
    expect([...avcC(first.sps!, first.pps!)]).toEqual([...mp4AvcC(fixture('h264.mp4'))]);
    expect(codecString('h264', aus[0].data)).toBe('avc1.42c0' + first.sps![3].toString(16).padStart(2, '0'));
  });
});

describe('outside bytes', () => {
  const seeds = () => {
    const aus = h264Units(fixture('h264.264'));
    return [aus[0].data, aus[1].data, aus[aus.length - 1].data];
  };
  const mutated = () =>
    fc.oneof(
      fc.uint8Array({ maxLength: 300 }),
      fc.tuple(fc.constantFrom(...seeds()), fc.array(fc.tuple(fc.nat(), fc.integer({ min: 0, max: 255 })), { maxLength: 20 }), fc.nat()).map(([s, edits, cut]) => {
        const b = Uint8Array.from(s);
        for (const [at, v] of edits) b[at % b.length] = v;
        return b.subarray(0, Math.max(0, b.length - (cut % 16)));
      }),
    );

  it('the SPS scan and the converter never throw or leave the input', () => {
    fc.assert(
      fc.property(mutated(), (b) => {
        const sps = findSps(b);
        if (sps) expect(sps.buffer).toBe(b.buffer);
        codecString('h264', b);
        let inside = 0;
        for (const u of splitUnits(b)) {
          expect(u.byteOffset).toBeGreaterThanOrEqual(b.byteOffset);
          expect(u.byteOffset + u.length).toBeLessThanOrEqual(b.byteOffset + b.length);
          inside += u.length;
        }
        expect(inside).toBeLessThanOrEqual(b.length);
        const r = annexbToAvc(b);
        if (r.sps && r.pps) avcC(r.sps, r.pps);
      }),
      { numRuns: 500 },
    );
  });
});
