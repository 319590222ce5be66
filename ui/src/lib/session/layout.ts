// Where a session's picture shows in its container: the canvas's shown size and its snap to
// whole device pixels, the video element laid over it, the area and enhancement the worker draws
// for, and the view limit that keeps the host from sending more lines than the viewer can show.
import type { ViewHandle } from '../console/client';
import { enhancePlan, fitSize, store, viewLimitFor, type EnhanceLevel } from '../../store';
import { cursorScale, type CursorImage } from './cursor';
import { OneTimer, type SessionEnv } from './env';
import type { Display } from './events';
import type { PictureTrack } from './picture-track';

export const VIEW_LIMIT_MS = 400;

export interface LayoutHost {
  /** The host's display being shown, once known. */
  display(): Display | undefined;
  /** The view limit changed: the settings asked of the host follow it. */
  limitChanged(): void;
  /** The canvas was laid out again: the cursor's scale may have changed. */
  laidOut(): void;
}

export class PictureLayout {
  /** The picture's size as the worker reports it. */
  frame = { w: 16, h: 9 };
  // Whether a picture has reached the canvas: until then the stage under an overlay is one colour.
  pictured = false;
  hostEl: HTMLElement | null = null;
  private resizeObs: ResizeObserver | null = null;
  /** The container's size in device pixels. */
  viewport: { w: number; h: number } | null = null;
  scaleMode: 'fit' | 'native' = 'fit';
  /** The session is shown alone and takes input. */
  interactive = false;
  /** The cap on the short side asked of the host because of the viewer (0: none). */
  viewLimit = 0;
  private viewLimitAt = -Infinity;
  private readonly viewLimitTimer: OneTimer;
  private sentLayout = '';

  constructor(
    private readonly env: Pick<SessionEnv, 'devicePixelRatio' | 'now' | 'setTimeout' | 'clearTimeout'>,
    private readonly canvas: HTMLCanvasElement,
    // Shows the pictures over the canvas where the browser can; the canvas keeps the input.
    private readonly track: PictureTrack | null,
    private readonly view: Pick<ViewHandle, 'setLayout'>,
    private readonly host: LayoutHost,
  ) {
    this.viewLimitTimer = new OneTimer(env);
  }

  get nativeScale(): boolean {
    return this.scaleMode === 'native' && this.interactive;
  }

  enhanceLevel(): EnhanceLevel {
    return this.interactive ? store.get().enhance : 'off';
  }

  attach(el: HTMLElement): void {
    this.detach();
    this.hostEl = el;
    el.appendChild(this.canvas);
    if (this.track) {
      el.appendChild(this.track.element);
      this.track.resume();
    }
    if (typeof ResizeObserver !== 'undefined') {
      this.resizeObs = new ResizeObserver(() => this.layout());
      this.resizeObs.observe(el);
    }
    this.layout();
  }

  detach(): void {
    this.resizeObs?.disconnect();
    this.resizeObs = null;
    if (this.hostEl && this.canvas.parentElement === this.hostEl) this.hostEl.removeChild(this.canvas);
    if (this.hostEl && this.track?.element.parentElement === this.hostEl) this.hostEl.removeChild(this.track.element);
    this.hostEl = null;
  }

  /** The worker drew a picture of this size. */
  pictureSize(w: number, h: number): void {
    this.frame = { w, h };
    this.pictured = true;
    this.layout();
  }

  layout(): void {
    const el = this.hostEl;
    if (!el) return;
    const r = this.env.devicePixelRatio() || 1;
    const rect = el.getBoundingClientRect();
    if (rect.width > 0 && rect.height > 0) this.viewport = { w: Math.floor(rect.width * r), h: Math.floor(rect.height * r) };
    const area = this.nativeScale ? null : this.viewport;
    const { w, h } = this.frame;
    const shown = area ? fitSize(w, h, area.w, area.h) : { w, h, exact: true };
    const level = this.enhanceLevel();
    const enhance = enhancePlan(w, h, area, level).enhance;
    const style = this.canvas.style;
    style.width = `${shown.w / r}px`;
    style.height = `${shown.h / r}px`;
    style.left = '';
    style.top = '';
    // A picture shown pixel for pixel blurs unless its corner sits on a whole device pixel.
    if ((shown.exact || enhance) && !this.nativeScale) {
      const c = this.canvas.getBoundingClientRect();
      const snap = (p: number) => (Math.round(p * r) - p * r) / r;
      style.position = 'relative';
      style.left = `${snap(c.left)}px`;
      style.top = `${snap(c.top)}px`;
    }
    if (this.track) {
      // The video lies exactly over the canvas, wherever the layout put it (also scrolled).
      const v = this.track.element.style;
      const c = this.canvas.getBoundingClientRect();
      const host = el.getBoundingClientRect();
      v.width = style.width;
      v.height = style.height;
      v.left = `${c.left - host.left - el.clientLeft + el.scrollLeft}px`;
      v.top = `${c.top - host.top - el.clientTop + el.scrollTop}px`;
    }
    const sendArea = level === 'off' ? null : area;
    const key = `${sendArea ? `${sendArea.w}x${sendArea.h}` : '-'}/${level}`;
    if (key !== this.sentLayout) {
      this.sentLayout = key;
      this.view.setLayout(sendArea, level);
    }
    this.host.laidOut();
    this.updateViewLimit();
  }

  /** While a window is being resized the limit settles once it stays put; one change applies at once. */
  updateViewLimit(): void {
    let limit: number;
    if (this.scaleMode === 'native' && this.interactive) limit = 0;
    else {
      const d = this.host.display();
      if (!d || !this.viewport) return;
      limit = viewLimitFor(d.width, d.height, this.viewport.w, this.viewport.h);
    }
    this.viewLimitTimer.cancel();
    if (limit === this.viewLimit) return;
    const now = this.env.now();
    const apply = () => {
      this.viewLimit = limit;
      this.host.limitChanged();
    };
    if (now - this.viewLimitAt >= VIEW_LIMIT_MS) apply();
    else this.viewLimitTimer.start(apply, VIEW_LIMIT_MS);
    this.viewLimitAt = now;
  }

  /** The scale a cursor image is drawn at: the picture's shown size against the host's display. */
  cursorScale(img: CursorImage): number {
    const shownW = parseFloat(this.canvas.style.width) || this.frame.w;
    const displayW = this.host.display()?.width || this.frame.w;
    return cursorScale(img, shownW, displayW);
  }

  dispose(): void {
    this.viewLimitTimer.cancel();
  }
}
