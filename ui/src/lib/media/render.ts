// Drawing decoded pictures on a view's canvas, enlarged and sharpened on the GPU when asked.
import { changedBoxes, coverage, type Box, type PlaneLayout } from './changes';

export type EnhanceLevel = 'off' | 'low' | 'medium' | 'high';
export interface Size {
  w: number;
  h: number;
}

export const PEAK: Record<EnhanceLevel, number> = { off: 0, low: -0.06, medium: -0.1, high: -0.14 };

export function parseLevel(v: unknown): EnhanceLevel {
  return v === 'low' || v === 'medium' || v === 'high' ? v : 'off';
}

/** Fits w × h into W × H; enlargements under 4 % keep the picture's own size. */
export function fit(w: number, h: number, W: number, H: number): Size & { exact: boolean } {
  const scale = Math.min(W / w, H / h);
  if (scale >= 1 && scale < 1.04) return { w, h, exact: true };
  return { w: Math.max(1, Math.floor(w * scale)), h: Math.max(1, Math.floor(h * scale)), exact: false };
}

/** Output size for a picture and whether the GPU path enhances it. */
export function enhanceDecision(w: number, h: number, area: Size | null, level: EnhanceLevel): Size & { enhance: boolean } {
  if (level === 'off' || w <= 0 || h <= 0) return { w, h, enhance: false };
  const t = area && area.w > 0 && area.h > 0 ? fit(w, h, area.w, area.h) : { w, h };
  if (t.w < w || t.h < h) return { w, h, enhance: false };
  return { w: t.w, h: t.h, enhance: true };
}

/** A picture as the renderer needs it: a VideoFrame in the browser, anything drawable in tests. */
export interface Picture {
  displayWidth: number;
  displayHeight: number;
  close(): void;
}

export type EnhanceFn = (pic: Picture, w: number, h: number, level: EnhanceLevel) => CanvasImageSource | null;

/**
 * Hands a finished picture to the page, which shows it in a video element: `src` is the decoded
 * picture itself or the enhancer's canvas made from it. It throws when the picture can't go.
 */
export type PresentFn = (src: Picture | CanvasImageSource, of: Picture) => void;

interface Surface {
  width: number;
  height: number;
}

interface Ctx2D {
  drawImage(img: CanvasImageSource, x: number, y: number, w?: number, h?: number): void;
  imageSmoothingEnabled: boolean;
  imageSmoothingQuality: ImageSmoothingQuality;
}

/**
 * Where the page shows pictures through a video element (`PresentFn`), a view switches between
 * two ways. While the screen is quiet (a clock, a cursor, a line typed now and then) each picture
 * is drawn on the canvas, only the boxes that changed: no video element plays, and a playing one
 * keeps the browser's compositor drawing at the display's rate for as long as it plays. While
 * drawing them would cost more than that (many pictures, or large changes), they go to the
 * element, whose compositor converts a whole picture far cheaper than a canvas can. Once pictures stop for a second, or come only a few a
 * second (a clock and its refinements after a burst), the canvas gets the newest one whole and
 * the page is told (`still`) that it may let the element go.
 */
export interface QuietOps {
  now(): number;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(t: unknown): void;
  /** How a picture's planes are copied for comparison; null when they can't be. */
  layout(pic: Picture): PlaneLayout | null;
  /** Copies the picture's planes into `into`; false when that failed. */
  copy(pic: Picture, into: Uint32Array, lay: PlaneLayout): Promise<boolean>;
  /** A box of the picture as a picture of its own, for drawing; the caller closes it. */
  crop(pic: Picture, box: Box): Picture;
  /** The canvas holds the newest picture: the page's element may stop. */
  still(): void;
}

/**
 * What a picture drawn by its boxes costs the browser, about, in milliseconds (`bench/e2e/draw_ab`,
 * 1766x994, no GPU): a share for every picture (copy, comparison, the canvas's own copy, the
 * compositor) and one for the area converted.
 */
export const PICTURE_COST_MS = 5;
export const AREA_COST_MS = 25;
/** Drawing more than this within `BUSY_WINDOW_MS` costs more than a playing element: busy. */
export const BUSY_COST_MS = 120;
export const BUSY_WINDOW_MS = 1000;
/** A picture that changed more than this share of the screen, this soon after the one before. */
export const LARGE_CHANGE = 0.25;
export const LARGE_GAP_MS = 250;
/** No picture for this long, or fewer than `QUIET_PICTURES` within `BUSY_WINDOW_MS`: quiet again. */
export const STILL_AFTER_MS = 1000;
export const QUIET_PICTURES = 8;
/**
 * Turned busy, the canvas keeps taking the pictures this long: the element, which let go of its
 * source when the screen was quiet, shows nothing until its player has started on the new one.
 */
export const BUSY_GRACE_MS = 400;
const QUIET_CHECK_MS = 250;

export class Renderer {
  last: Picture | null = null;
  private area: Size | null = null;
  private level: EnhanceLevel = 'off';
  private enhanceBroken = false;
  private scaler: { canvas: Surface; ctx: Ctx2D } | null = null;

  // The quiet and busy ways (QuietOps): order numbers of the pictures given, so that a canvas
  // drawing that ends after a newer picture went to the element doesn't take `last` back.
  private count = 0;
  private lastN = 0;
  private busy = false;
  private graceUntil = -Infinity;
  // Arrival times of the last pictures, and what the canvas's recent pictures cost: [when, ms].
  private arrivals: number[] = [];
  private costs: [number, number][] = [];
  private prevAt = -Infinity;
  private lastLarge = false;
  private stillTimer: unknown = null;
  private givenAt = 0;
  // The planes of the picture the canvas holds (`prev`, laid out as `base`; none while the
  // canvas doesn't hold the newest), and the copy of the next one.
  private prev: Uint32Array | null = null;
  private cur: Uint32Array | null = null;
  private base: PlaneLayout | null = null;
  private running: Picture | null = null;
  private waiting: { pic: Picture; n: number; still: boolean } | null = null;
  private disposed = false;

  constructor(
    private readonly canvas: Surface,
    private readonly ctx: Ctx2D,
    private readonly enhance: EnhanceFn,
    private readonly present: PresentFn | null = null,
    // Where a picture is scaled for the page when enhancement was chosen but can't be had: a
    // surface of its own, so the view's canvas under the video element isn't redrawn.
    private readonly scratch: (() => { canvas: Surface; ctx: Ctx2D }) | null = null,
    private readonly quiet: QuietOps | null = null,
  ) {}

  render(pic: Picture): void {
    const n = ++this.count;
    const q = this.quiet;
    if (!q) {
      this.keep(pic, n);
      this.draw(pic);
      return;
    }
    if (!this.present) return this.toCanvas(pic, n, false);
    const t = q.now();
    this.arrivals.push(t);
    if (this.arrivals.length > QUIET_PICTURES) this.arrivals.shift();
    while (this.costs.length && t - this.costs[0][0] > BUSY_WINDOW_MS) this.costs.shift();
    const dear = this.costs.reduce((sum, c) => sum + c[1], 0) > BUSY_COST_MS;
    const large = this.lastLarge && t - this.prevAt <= LARGE_GAP_MS;
    this.prevAt = t;
    const own = this.ownSize(pic);
    if (!this.busy && (dear || large || !own)) this.goBusy(t);
    if (!this.busy) return this.toCanvas(pic, n, false);
    this.keep(pic, n);
    this.draw(pic);
    this.armStill(t);
    if (own && t < this.graceUntil) this.toCanvas(pic, n, false);
    else this.base = null;
  }

  setLayout(area: Size | null, level: EnhanceLevel): void {
    const sameArea =
      area === null || this.area === null ? area === this.area : area.w === this.area.w && area.h === this.area.h;
    const same = level === this.level && sameArea;
    if (same) return;
    this.area = area ? { w: area.w, h: area.h } : null;
    this.level = level;
    const last = this.last;
    if (!last) return;
    if (!this.quiet || (this.present && this.busy)) return this.draw(last);
    if (this.present && !this.ownSize(last)) {
      this.goBusy(-Infinity);
      this.draw(last);
      this.armStill(this.quiet.now());
      return;
    }
    this.base = null;
    this.toCanvas(last, this.lastN, false);
  }

  dispose(): void {
    this.disposed = true;
    if (this.stillTimer !== null) this.quiet?.clearTimer(this.stillTimer);
    this.stillTimer = null;
    const open = new Set([this.last, this.running, this.waiting?.pic]);
    for (const p of open) p?.close();
    this.last = null;
    this.running = null;
    this.waiting = null;
    this.prev = this.cur = null;
    this.base = null;
  }

  private ownSize(pic: Picture): boolean {
    const d = enhanceDecision(pic.displayWidth, pic.displayHeight, this.area, this.level);
    return !d.enhance && d.w === pic.displayWidth && d.h === pic.displayHeight;
  }

  /** Makes `pic` the last picture unless a newer one already is; a picture not kept is closed. */
  private keep(pic: Picture, n: number): void {
    if (pic === this.last) return;
    if (n < this.lastN) return pic.close();
    // The canvas may still be drawing the last one, or have it waiting; it closes it there.
    if (this.last !== this.running && this.last !== this.waiting?.pic) this.last?.close();
    this.last = pic;
    this.lastN = n;
  }

  private goBusy(t: number): void {
    this.busy = true;
    this.graceUntil = t + BUSY_GRACE_MS;
    // Past the grace the canvas stops following the pictures: compared with nothing until it's
    // redrawn.
    if (t === -Infinity) this.base = null;
  }

  // One timer at a time, moved on lazily: pictures at 30 a second don't each set one.
  private armStill(t: number): void {
    this.givenAt = t;
    if (this.stillTimer === null) this.stillTimer = this.quiet!.setTimer(() => this.checkStill(), STILL_AFTER_MS);
  }

  private checkStill(): void {
    this.stillTimer = null;
    if (this.disposed || !this.busy) return;
    const now = this.quiet!.now();
    const left = this.givenAt + STILL_AFTER_MS - now;
    const recent = this.arrivals.filter((a) => now - a <= BUSY_WINDOW_MS).length;
    if (left > 0 && recent >= QUIET_PICTURES) {
      this.stillTimer = this.quiet!.setTimer(() => this.checkStill(), Math.min(left, QUIET_CHECK_MS));
      return;
    }
    this.busy = false;
    this.arrivals = [];
    this.costs = [];
    this.lastLarge = false;
    if (this.last) this.toCanvas(this.last, this.lastN, true);
  }

  /** Draws a picture on the canvas, one at a time; the newest waits while one is being drawn. */
  private toCanvas(pic: Picture, n: number, still: boolean): void {
    if (this.running) {
      const w = this.waiting;
      if (w && w.pic !== this.last && w.pic !== pic) w.pic.close();
      this.waiting = { pic, n, still: still || (w?.still ?? false) };
      return;
    }
    this.running = pic;
    void this.drawOnCanvas(pic, n, still);
  }

  private async drawOnCanvas(pic: Picture, n: number, still: boolean): Promise<void> {
    const q = this.quiet!;
    const lay = this.ownSize(pic) ? q.layout(pic) : null;
    let copied = false;
    let boxes: Box[] | null = null;
    if (lay) {
      if (this.cur?.byteLength !== lay.size) this.cur = new Uint32Array(lay.size >> 2);
      const into = this.cur;
      copied = await q.copy(pic, into, lay).catch(() => false);
      if (this.disposed) return;
      const base = this.base;
      if (copied && this.prev && base && base.size === lay.size && base.width === lay.width && base.height === lay.height) {
        boxes = changedBoxes(this.prev, into, lay);
      }
    }
    let drawn = true;
    try {
      if (boxes !== null) {
        try {
          for (const b of boxes) this.drawPart(pic, b);
        } catch {
          // A box the browser won't cut: the whole picture, so that no part stays behind.
          boxes = null;
          drawn = false;
        }
      }
      if (boxes === null) {
        this.paint(pic);
        drawn = true;
      }
    } catch (e) {
      console.warn("can't draw the picture", e);
      drawn = false;
    }
    if (copied && drawn && (!this.busy || q.now() < this.graceUntil)) {
      [this.prev, this.cur] = [this.cur, this.prev];
      this.base = lay;
    } else {
      this.base = null;
    }
    const share = boxes === null ? 1 : coverage(boxes, lay!.width, lay!.height);
    this.lastLarge = boxes !== null && share > LARGE_CHANGE;
    if (!still) this.costs.push([q.now(), PICTURE_COST_MS + AREA_COST_MS * share]);
    this.keep(pic, n);
    if (still && !this.busy && this.present) q.still();
    this.running = null;
    const next = this.waiting;
    this.waiting = null;
    if (next) this.toCanvas(next.pic, next.n, next.still);
  }

  private drawPart(pic: Picture, b: Box): void {
    const part = this.quiet!.crop(pic, b);
    try {
      this.ctx.drawImage(part as unknown as CanvasImageSource, b.x, b.y);
    } finally {
      part.close();
    }
  }

  /** The whole picture on the canvas, enhanced or scaled as the layout asks. */
  private paint(pic: Picture): void {
    const d = enhanceDecision(pic.displayWidth, pic.displayHeight, this.area, this.level);
    let enhanced: CanvasImageSource | null = null;
    if (d.enhance && !this.enhanceBroken) enhanced = this.enhance(pic, d.w, d.h, this.level);
    this.drawInto(this.canvas, this.ctx, pic, d, enhanced);
  }

  /** A picture to the page's element, enhanced or scaled as the layout asks; without one, the canvas. */
  private draw(pic: Picture): void {
    const present = this.present;
    if (!present) return this.paint(pic);
    const sw = pic.displayWidth;
    const sh = pic.displayHeight;
    const d = enhanceDecision(sw, sh, this.area, this.level);
    if (d.enhance && !this.enhanceBroken) {
      const enhanced = this.enhance(pic, d.w, d.h, this.level);
      if (enhanced) {
        try {
          present(enhanced, pic);
          return;
        } catch {
          console.warn("can't draw the enhanced picture, using the browser's scaling");
          this.enhanceBroken = true;
        }
      }
    }
    if (d.enhance && (d.w !== sw || d.h !== sh) && this.scratch) {
      // Enhancement chosen, the GPU's not to be had: the 2D context's high-quality scaling,
      // as on a canvas, in place of the element's plain scaling.
      this.scaler ??= this.scratch();
      const { canvas, ctx } = this.scaler;
      this.drawInto(canvas, ctx, pic, d);
      try {
        present(canvas as unknown as CanvasImageSource, pic);
        return;
      } catch {
        // The plain picture goes; the element scales it.
      }
    }
    // Without enhancement the page scales: the element has the output size.
    present(pic, pic);
  }

  private drawInto(canvas: Surface, ctx: Ctx2D, pic: Picture, d: Size, enhanced: CanvasImageSource | null = null): void {
    const sw = pic.displayWidth;
    const sh = pic.displayHeight;
    if (canvas.width !== d.w) canvas.width = d.w;
    if (canvas.height !== d.h) canvas.height = d.h;
    if (enhanced) {
      try {
        ctx.drawImage(enhanced, 0, 0);
        return;
      } catch {
        console.warn("can't draw the enhanced picture, using the browser's scaling");
        this.enhanceBroken = true;
      }
    }
    const img = pic as unknown as CanvasImageSource;
    if (d.w === sw && d.h === sh) {
      ctx.drawImage(img, 0, 0);
    } else {
      ctx.imageSmoothingEnabled = true;
      ctx.imageSmoothingQuality = 'high';
      ctx.drawImage(img, 0, 0, d.w, d.h);
    }
  }
}
