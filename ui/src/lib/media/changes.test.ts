import { describe, expect, it } from 'vitest';
import { changedBoxes, coverage, MAX_BOXES, planeLayout, type PlaneLayout } from './changes';

// Planes of an I420 (or other) picture as the renderer copies them, with pixels set by the test.
function planes(lay: PlaneLayout) {
  const words = new Uint32Array(lay.size >> 2);
  const bytes = new Uint8Array(words.buffer);
  // Sets the sample under pixel (x, y) in plane p.
  const set = (p: number, x: number, y: number, v: number) => {
    const q = lay.planes[p];
    bytes[q.offset + Math.floor(y / q.sy) * q.stride + Math.floor(x / q.sx) * q.bytes] = v;
  };
  return { words, set };
}

describe('changed boxes', () => {
  it('lays planes out in whole words', () => {
    const lay = planeLayout('I420', 1766, 993)!;
    expect(lay.planes.map((p) => [p.offset, p.stride, p.rows])).toEqual([
      [0, 1768, 993],
      [1768 * 993, 884, 497],
      [1768 * 993 + 884 * 497, 884, 497],
    ]);
    expect(lay.size).toBe(1768 * 993 + 2 * 884 * 497);
    expect(planeLayout('NV12', 10, 10)!.planes[1].stride).toBe(12);
    expect(planeLayout('BGRA', 3, 1)!.size).toBe(12);
    expect(planeLayout('P010', 10, 10)).toBeNull();
    expect(planeLayout(null, 10, 10)).toBeNull();
  });

  it.each([
    ['nothing', [], []],
    // Grown by two pixels and aligned to even coordinates: no chroma sample is split.
    ['one luma pixel', [[0, 101, 51]], [{ x: 98, y: 48, w: 6, h: 6 }]],
    ['one chroma sample', [[1, 10, 10]], [{ x: 8, y: 8, w: 6, h: 6 }]],
    ['at the corners', [[0, 0, 0], [0, 199, 99]], [{ x: 0, y: 0, w: 4, h: 4 }, { x: 196, y: 96, w: 4, h: 4 }]],
    // Rows close together share a box; far apart they don't.
    ['a clock and a cursor', [[0, 180, 5], [0, 20, 90]], [{ x: 178, y: 2, w: 6, h: 6 }, { x: 18, y: 88, w: 6, h: 6 }]],
    ['two lines of text', [[0, 20, 40], [0, 120, 52]], [{ x: 18, y: 38, w: 106, h: 18 }]],
  ] as [string, [number, number, number][], object[]][])('%s', (_name, changes, boxes) => {
    const lay = planeLayout('I420', 200, 100)!;
    const a = planes(lay);
    const b = planes(lay);
    for (const [p, x, y] of changes) b.set(p, x, y, 7);
    expect(changedBoxes(a.words, b.words, lay)).toEqual(boxes);
  });

  it('an odd size ends its boxes at the picture edge; many boxes become one', () => {
    const lay = planeLayout('I420', 201, 101)!;
    const a = planes(lay);
    const b = planes(lay);
    b.set(0, 200, 100, 1);
    expect(changedBoxes(a.words, b.words, lay)).toEqual([{ x: 198, y: 98, w: 3, h: 3 }]);
    const tall = planeLayout('I420', 201, 201)!;
    const c = planes(tall);
    for (let k = 0; k <= MAX_BOXES; k++) c.set(0, 10 + k, k * 20, 1);
    expect(changedBoxes(planes(tall).words, c.words, tall)).toEqual([{ x: 8, y: 0, w: 14, h: 164 }]);
  });

  it('a packed format finds its pixels', () => {
    const lay = planeLayout('BGRA', 50, 20)!;
    const a = planes(lay);
    const b = planes(lay);
    b.set(0, 30, 7, 9);
    expect(changedBoxes(a.words, b.words, lay)).toEqual([{ x: 28, y: 4, w: 6, h: 6 }]);
    expect(coverage([{ x: 0, y: 0, w: 25, h: 10 }], 50, 20)).toBe(0.25);
  });
});
