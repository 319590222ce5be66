import { describe, expect, it, vi } from 'vitest';
import { enhanceDecision, fit, Renderer, type EnhanceLevel, type Picture, type Size } from './render';

describe('fit and enhancement decision', () => {
  it.each([
    [1920, 1080, 1980, 1100, { w: 1920, h: 1080, exact: true }],
    [1280, 720, 2560, 1600, { w: 2560, h: 1440, exact: false }],
    [1920, 1080, 1600, 900, { w: 1600, h: 900, exact: false }],
    [1000, 1000, 1039, 2000, { w: 1000, h: 1000, exact: true }],
    [1000, 1000, 1040, 2000, { w: 1040, h: 1040, exact: false }],
    [4000, 10, 1, 1, { w: 1, h: 1, exact: false }],
  ])('%i×%i into %i×%i', (w, h, W, H, out) => expect(fit(w, h, W, H)).toEqual(out));

  it.each([
    [1920, 1080, { w: 1980, h: 1100 }, 'medium', { w: 1920, h: 1080, enhance: true }],
    [1280, 720, { w: 2560, h: 1600 }, 'high', { w: 2560, h: 1440, enhance: true }],
    [1920, 1080, { w: 1600, h: 900 }, 'high', { w: 1920, h: 1080, enhance: false }],
    [1920, 1080, { w: 3840, h: 2160 }, 'off', { w: 1920, h: 1080, enhance: false }],
    [1920, 1080, null, 'low', { w: 1920, h: 1080, enhance: true }],
    [1920, 1080, { w: 0, h: 900 }, 'low', { w: 1920, h: 1080, enhance: true }],
    [0, 1080, { w: 100, h: 100 }, 'low', { w: 0, h: 1080, enhance: false }],
  ] as [number, number, Size | null, EnhanceLevel, object][])('%i×%i in %o at %s', (w, h, area, level, out) =>
    expect(enhanceDecision(w, h, area, level)).toEqual(out),
  );
});

describe('renderer', () => {
  const pic = (w: number, h: number): Picture => ({ displayWidth: w, displayHeight: h, close: vi.fn() });
  function setup(enhanced: CanvasImageSource | null = null) {
    const canvas = { width: 0, height: 0 };
    const draws: unknown[][] = [];
    const ctx = {
      imageSmoothingEnabled: false,
      imageSmoothingQuality: 'low' as ImageSmoothingQuality,
      drawImage: (...a: unknown[]): void => {
        draws.push(a.slice(1));
      },
    };
    const enhance = vi.fn(() => enhanced);
    return { canvas, draws, ctx, enhance, r: new Renderer(canvas, ctx, enhance) };
  }

  it('level off draws the picture unscaled at its own size', () => {
    const { canvas, draws, enhance, r } = setup();
    r.render(pic(640, 480));
    expect(canvas).toEqual({ width: 640, height: 480 });
    expect(draws).toEqual([[0, 0]]);
    expect(enhance).not.toHaveBeenCalled();
  });

  it('a layout change redraws the last picture; an unchanged layout draws nothing', () => {
    const { canvas, draws, enhance, r } = setup();
    r.render(pic(1280, 720));
    r.setLayout({ w: 2560, h: 1600 }, 'high');
    expect(enhance).toHaveBeenCalledWith(expect.anything(), 2560, 1440, 'high');
    expect(canvas).toEqual({ width: 2560, height: 1440 });
    expect(draws).toEqual([[0, 0], [0, 0, 2560, 1440]]);
    r.setLayout({ w: 2560, h: 1600 }, 'high');
    expect(draws).toHaveLength(2);
  });

  it('a failing draw of the enhanced picture stops enhancement for the view', () => {
    const { draws, ctx, enhance, r } = setup({} as CanvasImageSource);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    let first = true;
    ctx.drawImage = (...a: unknown[]) => {
      if (first) {
        first = false;
        throw new Error('tainted');
      }
      draws.push(a.slice(1));
      return undefined;
    };
    r.setLayout(null, 'low');
    r.render(pic(100, 100));
    r.render(pic(100, 100));
    expect(enhance).toHaveBeenCalledTimes(1);
    expect(warn).toHaveBeenCalledWith("can't draw the enhanced picture, using the browser's scaling");
    expect(draws).toEqual([[0, 0], [0, 0]]);
  });

  it('with a video element on the page, pictures go there and the canvas is left alone', () => {
    const presented: unknown[][] = [];
    const canvas = { width: 16, height: 9 };
    const draws: unknown[] = [];
    const ctx = { imageSmoothingEnabled: false, imageSmoothingQuality: 'low' as ImageSmoothingQuality, drawImage: (...a: unknown[]) => void draws.push(a) };
    // The surface for a picture scaled in the worker.
    const scaled = { width: 1, height: 1 };
    const scaledDraws: unknown[][] = [];
    const scaledCtx = {
      imageSmoothingEnabled: false,
      imageSmoothingQuality: 'low' as ImageSmoothingQuality,
      drawImage(...a: unknown[]) {
        scaledDraws.push([...a.slice(1), this.imageSmoothingEnabled, this.imageSmoothingQuality]);
      },
    };
    const enhanced = {} as CanvasImageSource;
    let gpu: CanvasImageSource | null = null;
    let refuse = false;
    const r = new Renderer(
      canvas,
      ctx,
      () => gpu,
      (src, of) => {
        if (refuse && src === enhanced) throw new Error('no frame from the canvas');
        presented.push([src, of]);
      },
      () => ({ canvas: scaled, ctx: scaledCtx }),
    );
    const a = pic(1280, 720);
    r.render(a);
    expect(presented).toEqual([[a, a]]);
    // Enlarged and sharpened: the enhancer's canvas goes, made from the same picture; a layout
    // change shows the last picture again.
    gpu = enhanced;
    r.setLayout({ w: 2560, h: 1600 }, 'high');
    expect(presented[1]).toEqual([enhanced, a]);
    // The enhanced picture refused: this view stops enhancing, and its pictures are enlarged by
    // the 2D context's high-quality scaling instead.
    refuse = true;
    const b = pic(1280, 720);
    r.render(b);
    expect(presented[2]).toEqual([scaled, b]);
    expect(scaled).toEqual({ width: 2560, height: 1440 });
    expect(scaledDraws).toEqual([[0, 0, 2560, 1440, true, 'high']]);
    // At the picture's own size (sharpening alone) there is nothing to scale: the picture goes.
    r.setLayout(null, 'high');
    expect(presented[3]).toEqual([b, b]);
    // Enhancement off: the element scales the picture.
    r.setLayout({ w: 2560, h: 1600 }, 'off');
    expect(presented[4]).toEqual([b, b]);
    expect(canvas).toEqual({ width: 16, height: 9 });
    expect(draws).toEqual([]);
  });

  it('closes the previous picture when the next one replaces it', () => {
    const { r } = setup();
    const a = pic(10, 10);
    r.render(a);
    r.render(pic(10, 10));
    expect(a.close).toHaveBeenCalledTimes(1);
  });
});
