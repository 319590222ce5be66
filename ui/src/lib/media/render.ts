// Drawing decoded pictures on a view's canvas, enlarged and sharpened on the GPU when asked.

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

export class Renderer {
  last: Picture | null = null;
  private area: Size | null = null;
  private level: EnhanceLevel = 'off';
  private enhanceBroken = false;

  constructor(
    private readonly canvas: Surface,
    private readonly ctx: Ctx2D,
    private readonly enhance: EnhanceFn,
    // With it, pictures go to the page's video element and the canvas stays as it is: the
    // browser's compositor then takes each picture as a video layer, converting and scaling it
    // once, where a canvas costs a conversion into the canvas and a copy of it per picture.
    private readonly present: PresentFn | null = null,
    // Where a picture is scaled for the page when enhancement was chosen but can't be had: a
    // surface of its own, so the view's canvas under the video element isn't redrawn.
    private readonly scratch: (() => { canvas: Surface; ctx: Ctx2D }) | null = null,
  ) {}
  private scaler: { canvas: Surface; ctx: Ctx2D } | null = null;

  render(pic: Picture): void {
    if (this.last && this.last !== pic) this.last.close();
    this.last = pic;
    this.draw(pic);
  }

  setLayout(area: Size | null, level: EnhanceLevel): void {
    const sameArea =
      area === null || this.area === null ? area === this.area : area.w === this.area.w && area.h === this.area.h;
    const same = level === this.level && sameArea;
    if (same) return;
    this.area = area ? { w: area.w, h: area.h } : null;
    this.level = level;
    if (this.last) this.draw(this.last);
  }

  dispose(): void {
    this.last?.close();
    this.last = null;
  }

  private draw(pic: Picture): void {
    const sw = pic.displayWidth;
    const sh = pic.displayHeight;
    const d = enhanceDecision(sw, sh, this.area, this.level);
    let enhanced: CanvasImageSource | null = null;
    if (d.enhance && !this.enhanceBroken) enhanced = this.enhance(pic, d.w, d.h, this.level);
    if (this.present) {
      if (enhanced) {
        try {
          this.present(enhanced, pic);
          return;
        } catch {
          console.warn("can't draw the enhanced picture, using the browser's scaling");
          this.enhanceBroken = true;
        }
      }
      if (d.enhance && (d.w !== sw || d.h !== sh) && this.scratch) {
        // Enhancement chosen, the GPU's not to be had: the 2D context's high-quality scaling,
        // as on a canvas, in place of the element's plain scaling.
        this.scaler ??= this.scratch();
        const { canvas, ctx } = this.scaler;
        this.drawInto(canvas, ctx, pic, d);
        try {
          this.present(canvas as unknown as CanvasImageSource, pic);
          return;
        } catch {
          // The plain picture goes; the element scales it.
        }
      }
      // Without enhancement the page scales: the element has the output size.
      this.present(pic, pic);
      return;
    }
    this.drawInto(this.canvas, this.ctx, pic, d, enhanced);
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
