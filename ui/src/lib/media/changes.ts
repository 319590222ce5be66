// What changed between two decoded pictures. Without a GPU the browser converts a whole picture to
// draw it (about 20 ms for 1766x994 here), where a clock's tick or a blinking cursor changes a few
// hundred pixels: the renderer compares the new picture's planes with the last one's and converts
// and draws only the boxes that differ.

export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** One plane as copied out of a picture: 32-bit aligned rows, so rows compare a word at a time. */
export interface Plane {
  offset: number;
  stride: number;
  rows: number;
  /** Bytes per sample, and pixels per sample across and down. */
  bytes: number;
  sx: number;
  sy: number;
}

export interface PlaneLayout {
  width: number;
  height: number;
  planes: Plane[];
  /** Bytes in all, a multiple of 4. */
  size: number;
}

// Per format: bytes per sample and subsampling of each plane, as `VideoFrame.copyTo` writes them.
const FORMATS: Record<string, [number, number, number][]> = {
  I420: [[1, 1, 1], [1, 2, 2], [1, 2, 2]],
  I420A: [[1, 1, 1], [1, 2, 2], [1, 2, 2], [1, 1, 1]],
  I422: [[1, 1, 1], [1, 2, 1], [1, 2, 1]],
  I444: [[1, 1, 1], [1, 1, 1], [1, 1, 1]],
  NV12: [[1, 1, 1], [2, 2, 2]],
  RGBA: [[4, 1, 1]],
  RGBX: [[4, 1, 1]],
  BGRA: [[4, 1, 1]],
  BGRX: [[4, 1, 1]],
};

/** Where each plane of a `format` picture of w × h goes in a copy; null for a format not known here. */
export function planeLayout(format: string | null, width: number, height: number): PlaneLayout | null {
  const spec = format ? FORMATS[format] : undefined;
  if (!spec || width <= 0 || height <= 0) return null;
  let size = 0;
  const planes = spec.map(([bytes, sx, sy]) => {
    const stride = Math.ceil((Math.ceil(width / sx) * bytes) / 4) * 4;
    const rows = Math.ceil(height / sy);
    const p = { offset: size, stride, rows, bytes, sx, sy };
    size += stride * rows;
    return p;
  });
  return { width, height, planes, size };
}

/** Rows this far apart or closer share a box: each box drawn costs a fixed share of its own. */
export const ROW_GAP = 16;
/** More boxes than this are drawn as the one box around them all. */
export const MAX_BOXES = 8;

/**
 * The boxes of `lay`'s picture in which copies `a` and `b` differ, in pixels, each grown by two
 * pixels and aligned to even coordinates so that no box splits a chroma sample (drawn alone, a
 * box converts exactly as it does within the whole picture). Empty when nothing changed.
 */
export function changedBoxes(a: Uint32Array, b: Uint32Array, lay: PlaneLayout): Box[] {
  const { width: w, height: h } = lay;
  // Per pixel row, the changed columns [lo, hi); hi 0 for an unchanged row.
  const lo = new Int32Array(h).fill(w);
  const hi = new Int32Array(h);
  const ab = new Uint8Array(a.buffer, a.byteOffset, a.byteLength);
  const bb = new Uint8Array(b.buffer, b.byteOffset, b.byteLength);
  for (const p of lay.planes) {
    const words = p.stride >> 2;
    for (let r = 0; r < p.rows; r++) {
      const base = (p.offset >> 2) + r * words;
      let i = 0;
      while (i < words && a[base + i] === b[base + i]) i++;
      if (i === words) continue;
      let j = words - 1;
      while (a[base + j] === b[base + j]) j--;
      // The bytes that differ within the first and the last differing word.
      let first = (base + i) * 4;
      while (ab[first] === bb[first]) first++;
      let end = (base + j) * 4 + 4;
      while (ab[end - 1] === bb[end - 1]) end--;
      const x0 = Math.floor((first - base * 4) / p.bytes) * p.sx;
      const x1 = Math.min(w, Math.ceil((end - base * 4) / p.bytes) * p.sx);
      for (let y = r * p.sy, end = Math.min(h, y + p.sy); y < end; y++) {
        if (x0 < lo[y]) lo[y] = x0;
        if (x1 > hi[y]) hi[y] = x1;
      }
    }
  }
  const boxes: Box[] = [];
  let cur: { x0: number; x1: number; y0: number; y1: number } | null = null;
  const flush = () => {
    if (cur) boxes.push(grow(cur, w, h));
    cur = null;
  };
  for (let y = 0; y < h; y++) {
    if (hi[y] === 0) continue;
    if (cur && y - cur.y1 > ROW_GAP) flush();
    if (!cur) cur = { x0: lo[y], x1: hi[y], y0: y, y1: y + 1 };
    else {
      cur.x0 = Math.min(cur.x0, lo[y]);
      cur.x1 = Math.max(cur.x1, hi[y]);
      cur.y1 = y + 1;
    }
  }
  flush();
  if (boxes.length <= MAX_BOXES) return boxes;
  const x0 = Math.min(...boxes.map((b) => b.x));
  const y0 = boxes[0].y;
  const x1 = Math.max(...boxes.map((b) => b.x + b.w));
  const last = boxes[boxes.length - 1];
  return [{ x: x0, y: y0, w: x1 - x0, h: last.y + last.h - y0 }];
}

function grow(r: { x0: number; x1: number; y0: number; y1: number }, w: number, h: number): Box {
  const x0 = Math.max(0, (r.x0 - 2) & ~1);
  const y0 = Math.max(0, (r.y0 - 2) & ~1);
  const x1 = Math.min(w, (r.x1 + 3) & ~1);
  const y1 = Math.min(h, (r.y1 + 3) & ~1);
  return { x: x0, y: y0, w: x1 - x0, h: y1 - y0 };
}

/** The share of the picture the boxes cover. */
export function coverage(boxes: Box[], w: number, h: number): number {
  let s = 0;
  for (const b of boxes) s += b.w * b.h;
  return s / Math.max(1, w * h);
}
