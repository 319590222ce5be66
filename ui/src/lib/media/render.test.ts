import { afterEach, describe, expect, it, vi } from 'vitest';
import { planeLayout, type Box } from './changes';
import {
  BUSY_COST_MS,
  BUSY_GRACE_MS,
  enhanceDecision,
  fit,
  LARGE_GAP_MS,
  PICTURE_COST_MS,
  QUIET_PICTURES,
  Renderer,
  STILL_AFTER_MS,
  type EnhanceLevel,
  type Picture,
  type QuietOps,
  type Size,
} from './render';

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

// The quiet and busy ways, on a fake clock: pictures carry I420 planes that the test sets, the
// copy resolves on the next turn (or when the test lets it), and drawing a box records the box.
describe('renderer between canvas and video element', () => {
  afterEach(() => vi.useRealTimers());
  const W = 64;
  const H = 32;
  const lay = planeLayout('I420', W, H)!;
  type Pic = Picture & { planes: Uint32Array; name: string };
  const pic = (name: string, changed: [number, number][] = [], w = W, h = H): Pic => {
    const planes = new Uint32Array(lay.size >> 2);
    const bytes = new Uint8Array(planes.buffer);
    for (const [x, y] of changed) bytes[y * lay.planes[0].stride + x] = 200;
    return { displayWidth: w, displayHeight: h, close: vi.fn(), planes, name };
  };
  function setup(opts: { present?: boolean; hold?: boolean; cropFails?: boolean } = {}) {
    vi.useFakeTimers();
    const canvas = { width: 0, height: 0 };
    const draws: unknown[] = [];
    const ctx = {
      imageSmoothingEnabled: false,
      imageSmoothingQuality: 'low' as ImageSmoothingQuality,
      drawImage: (img: unknown, x: number, y: number, ...rest: unknown[]) => {
        const i = img as { box?: Box; of?: Pic; name?: string };
        draws.push(i.box ? ['part', i.of!.name, i.box.x, i.box.y, i.box.w, i.box.h, x, y] : ['whole', i.name, x, y, ...rest]);
      },
    };
    const presented: string[] = [];
    const stills: number[] = [];
    const held: (() => void)[] = [];
    const quiet: QuietOps = {
      now: () => Date.now(),
      setTimer: (fn, ms) => setTimeout(fn, ms),
      clearTimer: (t) => clearTimeout(t as number),
      layout: (p) => planeLayout('I420', p.displayWidth, p.displayHeight),
      copy: (p, into) =>
        new Promise((resolve) => {
          const go = () => {
            into.set((p as Pic).planes);
            resolve(true);
          };
          if (opts.hold) held.push(go);
          else queueMicrotask(go);
        }),
      crop: (p, box) => {
        if (opts.cropFails) throw new Error('misaligned');
        return { displayWidth: box.w, displayHeight: box.h, close: vi.fn(), box, of: p } as unknown as Picture;
      },
      still: () => stills.push(Date.now()),
    };
    const enhance = vi.fn(() => null);
    const present = opts.present === false ? null : (_src: unknown, of: Picture) => void presented.push((of as Pic).name);
    const r = new Renderer(canvas, ctx, enhance, present, null, quiet);
    return { r, draws, presented, stills, held, canvas, enhance };
  }
  const turn = () => vi.advanceTimersByTimeAsync(0);

  it('a quiet screen: the first picture drawn whole, then only the boxes that changed, nothing for none', async () => {
    const { r, draws, presented, canvas } = setup();
    const a = pic('a');
    r.render(a);
    await turn();
    expect(canvas).toEqual({ width: W, height: H });
    const b = pic('b', [[10, 5]]);
    r.render(b);
    await turn();
    expect(a.close).toHaveBeenCalledTimes(1);
    r.render(pic('c', [[10, 5]]));
    await turn();
    expect(draws).toEqual([
      ['whole', 'a', 0, 0],
      ['part', 'b', 8, 2, 6, 6, 8, 2],
    ]);
    expect(presented).toEqual([]);
    expect(r.last).not.toBe(b);
  });

  // Small changes: as many as the canvas draws for the price of a playing element.
  const BUSY = Math.floor(BUSY_COST_MS / PICTURE_COST_MS) + 1;

  it('a busy screen goes to the element; a second after its last picture the canvas takes that one whole', async () => {
    const { r, draws, presented, stills } = setup();
    const total = BUSY + Math.ceil(BUSY_GRACE_MS / 30) + 5;
    for (let i = 0; i < total; i++) {
      r.render(pic(`p${i}`, [[i % W, 0]]));
      await vi.advanceTimersByTimeAsync(30);
    }
    // The first picture was drawn whole, which costs more: busy a little earlier.
    const k = Number(presented[0].slice(1));
    expect(k).toBeGreaterThan(BUSY / 2);
    expect(k).toBeLessThan(BUSY);
    expect(presented).toEqual(Array.from({ length: total - k }, (_, i) => `p${k + i}`));
    // While the element starts, the canvas keeps drawing them too; then it stops.
    const grace = Math.ceil(BUSY_GRACE_MS / 30);
    expect(draws.map((d) => (d as unknown[])[1])).toEqual(Array.from({ length: k + grace }, (_, i) => `p${i}`));
    expect(stills).toEqual([]);
    await vi.advanceTimersByTimeAsync(STILL_AFTER_MS);
    expect(draws[draws.length - 1]).toEqual(['whole', `p${total - 1}`, 0, 0]);
    expect(stills).toHaveLength(1);
    // Quiet again, compared with what the canvas now holds; no timer left on a still screen.
    r.render(pic('q', [[(total - 1) % W, 0], [40, 20]]));
    await turn();
    expect(draws[draws.length - 1]).toEqual(['part', 'q', 38, 18, 6, 6, 38, 18]);
    expect(presented).toHaveLength(total - k);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('a burst, then a few pictures a second: the canvas takes them again while they keep coming', async () => {
    const { r, draws, presented, stills } = setup();
    for (let i = 0; i < BUSY; i++) {
      r.render(pic(`p${i}`, [[i, 0]]));
      await vi.advanceTimersByTimeAsync(30);
    }
    expect(presented.length).toBeGreaterThan(0);
    const burst = presented.length;
    // A change and its refinement every 800 and 200 ms, as a ticking clock's.
    for (let i = 0; i < 6; i++) {
      r.render(pic(`c${i}`, [[20, i]]));
      await vi.advanceTimersByTimeAsync(i % 2 ? 800 : 200);
    }
    expect(stills).toHaveLength(1);
    expect(presented.length - burst).toBeLessThan(QUIET_PICTURES);
    expect((draws[draws.length - 1] as unknown[])[0]).toBe('part');
  });

  it('a large change soon after another picture sends the next one to the element', async () => {
    const { r, presented } = setup();
    r.render(pic('a'));
    await turn();
    const most: [number, number][] = [];
    for (let y = 0; y < H; y++) for (let x = 0; x < W / 2; x++) most.push([x, y]);
    r.render(pic('b', most));
    await vi.advanceTimersByTimeAsync(LARGE_GAP_MS - 50);
    r.render(pic('c'));
    expect(presented).toEqual(['c']);
  });

  it('an enhanced view uses the element while pictures come, and its canvas gets the enhancer\'s picture once still', async () => {
    const { r, presented, enhance, stills, draws } = setup();
    r.setLayout(null, 'low');
    r.render(pic('a'));
    expect(presented).toEqual(['a']);
    await vi.advanceTimersByTimeAsync(STILL_AFTER_MS);
    expect(enhance).toHaveBeenCalledTimes(2); // the element's picture, then the canvas's
    expect(draws).toEqual([['whole', 'a', 0, 0]]); // the enhancer gave nothing: the picture itself
    expect(stills).toHaveLength(1);
  });

  it('while a copy is under way only the newest picture waits; dispose closes each picture once', async () => {
    const { r, draws, held } = setup({ hold: true });
    const a = pic('a');
    const b = pic('b', [[1, 1]]);
    const c = pic('c', [[2, 2]]);
    r.render(a);
    r.render(b);
    r.render(c);
    expect(b.close).toHaveBeenCalledTimes(1);
    held.shift()!();
    await turn();
    held.shift()!();
    await turn();
    expect(draws).toEqual([['whole', 'a', 0, 0], ['part', 'c', 0, 0, 6, 6, 0, 0]]);
    const d = pic('d', [[3, 3]]);
    r.render(d);
    r.dispose();
    held.shift()!();
    await turn();
    expect(draws).toHaveLength(2);
    for (const p of [a, c, d]) expect(p.close).toHaveBeenCalledTimes(1);
  });

  it('a box the browser refuses to cut: the whole picture is drawn, and the next one is compared with it', async () => {
    const { r, draws } = setup({ cropFails: true });
    r.render(pic('a'));
    await turn();
    r.render(pic('b', [[5, 5]]));
    await turn();
    r.render(pic('c', [[5, 5]]));
    await turn();
    expect(draws).toEqual([['whole', 'a', 0, 0], ['whole', 'b', 0, 0]]);
  });

  it('without an element every picture goes to the canvas, however fast', async () => {
    const { r, draws, stills } = setup({ present: false });
    for (let i = 0; i < 2 * BUSY; i++) {
      r.render(pic(`p${i % 60}`, [[i % 60, 0]]));
      await vi.advanceTimersByTimeAsync(10);
    }
    expect(draws).toHaveLength(2 * BUSY);
    await vi.advanceTimersByTimeAsync(STILL_AFTER_MS);
    expect(stills).toEqual([]);
  });
});
