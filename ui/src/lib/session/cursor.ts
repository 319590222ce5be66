// The host's mouse cursor, drawn by the page as the canvas's CSS cursor: the cursor records the
// host sends, the images kept by slot, and the scale they are drawn at.
import { store } from '../../store';

export interface CursorImage {
  w: number;
  h: number;
  hx: number;
  hy: number;
  rgba: Uint8Array;
  css?: string;
  scale?: number;
}

export interface CursorRecord {
  visible: boolean;
  /** The host draws its cursor into the picture. */
  inFrame: boolean;
  slot: number;
  /** A shape sent with the record, or null. */
  shape: CursorImage | null;
  /** The record names a shape sent before under its slot. */
  cached: boolean;
}

/**
 * Reads a cursor record: flags at byte 1 (visible 1, shape 2, cached shape 4, drawn into the
 * picture 8), the slot at 2, the header's length at 3, then the shape's size and hot spot. The
 * pixels are taken only when the record holds them all.
 */
export function readCursorRecord(pkt: Uint8Array): CursorRecord {
  const flags = pkt.length >= 2 ? pkt[1] : 0;
  const slot = pkt.length >= 3 ? pkt[2] : 0;
  const hlen = pkt.length >= 24 && pkt[3] >= 24 && pkt[3] <= pkt.length ? pkt[3] : -1;
  let shape: CursorImage | null = null;
  if (hlen > 0 && flags & 2) {
    const dv = new DataView(pkt.buffer, pkt.byteOffset, pkt.byteLength);
    const w = dv.getUint16(8, true);
    const h = dv.getUint16(10, true);
    const bytes = w * h * 4;
    if (w > 0 && h > 0 && pkt.length - hlen >= bytes) {
      shape = { w, h, hx: dv.getUint16(12, true), hy: dv.getUint16(14, true), rgba: pkt.slice(hlen, hlen + bytes) };
    }
  }
  return { visible: (flags & 1) !== 0, inFrame: (flags & 8) !== 0, slot, shape, cached: !(hlen > 0 && flags & 2) && (flags & 4) !== 0 };
}

/** The picture's shown width against the host's display, kept readable (0.35 to 2, 128 px at most). */
export function cursorScale(img: CursorImage, shownW: number, displayW: number): number {
  return Math.min(Math.max(shownW / displayW, 0.35), 2, 128 / Math.max(img.w, img.h));
}

export interface CursorHost {
  /** The input capture moves the mouse relatively: no cursor is shown then. */
  relative(): boolean;
  /** Tells the input capture whether the host's cursor is hidden. */
  setHidden(hidden: boolean): void;
  /** The scale a cursor image is drawn at. */
  scale(img: CursorImage): number;
  /** Draws an image as a PNG data address at the given size; null where the page can't. */
  draw(img: CursorImage, w: number, h: number): string | null;
}

export class RemoteCursor {
  private raw: CursorImage | null = null;
  private readonly slots = new Map<number, CursorImage>();
  private visible = true;
  private inFrame = false;
  /** The CSS cursor set on the canvas. */
  css = 'default';

  constructor(
    private readonly canvas: HTMLCanvasElement,
    private readonly host: CursorHost,
  ) {}

  /** Images of an earlier connection mean nothing to the next one. */
  forgetSlots(): void {
    this.slots.clear();
  }

  onRecord(pkt: Uint8Array): void {
    const r = readCursorRecord(pkt);
    this.visible = r.visible;
    this.inFrame = r.inFrame;
    if (r.shape) {
      this.slots.set(r.slot, r.shape);
      this.raw = r.shape;
    } else if (r.cached) {
      this.raw = this.slots.get(r.slot) ?? this.raw;
    }
    this.host.setHidden(!this.visible);
    this.apply();
  }

  apply(): void {
    const relative = this.host.relative();
    if (!this.visible || relative) return this.set(relative ? 'none' : 'default');
    if (this.inFrame && !store.get().localCursor) return this.set('none');
    const img = this.raw;
    if (!img) return this.set('default');
    const n = this.host.scale(img);
    // Drawn once per scale: a PNG for every layout would cost more than the cursor is worth.
    if (img.css !== undefined && img.scale !== undefined && Math.abs(img.scale - n) < 0.02) return this.set(img.css);
    const w = Math.max(1, Math.round(img.w * n));
    const h = Math.max(1, Math.round(img.h * n));
    const url = this.host.draw(img, w, h);
    if (url === null) return this.set('default');
    const hx = Math.min(Math.round(img.hx * n), w - 1);
    const hy = Math.min(Math.round(img.hy * n), h - 1);
    img.css = `url(${url}) ${hx} ${hy}, default`;
    img.scale = n;
    this.set(img.css);
  }

  set(css: string): void {
    if (css === this.css) return;
    this.css = css;
    this.canvas.style.cursor = css;
  }
}
