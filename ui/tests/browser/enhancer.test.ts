import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { ENHANCER_SHADERS } from '../../src/lib/media/enhancer';
import { ScriptedConsole } from '../console/scripted-console';
import { openPage, until, withBrowser } from './harness';
import { decodePng } from './png';
import { ackedSeqs, lateH264Session } from './session';

const env = withBrowser();
let c: ScriptedConsole;

beforeAll(async () => {
  c = await ScriptedConsole.start();
});
afterAll(async () => {
  await c?.stop();
});

/** Runs one pass of the enhancer's shaders on an RGBA image in the page's WebGL2 (SwiftShader). */
async function runPass(pass: 'upscale' | 'sharpen', src: number[], sw: number, sh: number, W: number, H: number, peak = -0.14) {
  const { page } = await openPage(env.browser, env.table, { consoleUrl: c.url });
  const out = await page.evaluate(
    ({ shaders, pass, src, sw, sh, W, H, peak }) => {
      const canvas = new OffscreenCanvas(W, H);
      const gl = canvas.getContext('webgl2', { antialias: false, premultipliedAlpha: false })!;
      const compile = (type: number, text: string) => {
        const s = gl.createShader(type)!;
        gl.shaderSource(s, text);
        gl.compileShader(s);
        if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) throw new Error(gl.getShaderInfoLog(s) ?? 'shader');
        return s;
      };
      const prog = gl.createProgram()!;
      gl.attachShader(prog, compile(gl.VERTEX_SHADER, shaders.vert));
      gl.attachShader(prog, compile(gl.FRAGMENT_SHADER, pass === 'upscale' ? shaders.upscale : shaders.sharpen));
      gl.linkProgram(prog);
      if (!gl.getProgramParameter(prog, gl.LINK_STATUS)) throw new Error(gl.getProgramInfoLog(prog) ?? 'link');
      const tex = gl.createTexture();
      gl.bindTexture(gl.TEXTURE_2D, tex);
      const filter = pass === 'upscale' ? gl.LINEAR : gl.NEAREST;
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, filter);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, filter);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA8, sw, sh, 0, gl.RGBA, gl.UNSIGNED_BYTE, new Uint8Array(src));
      gl.useProgram(prog);
      gl.bindVertexArray(gl.createVertexArray());
      gl.viewport(0, 0, W, H);
      if (pass === 'upscale') {
        gl.uniform1i(gl.getUniformLocation(prog, 'src'), 0);
        gl.uniform2f(gl.getUniformLocation(prog, 'srcSize'), sw, sh);
        gl.uniform2f(gl.getUniformLocation(prog, 'ratio'), sw / W, sh / H);
      } else {
        gl.uniform1i(gl.getUniformLocation(prog, 'img'), 0);
        gl.uniform1f(gl.getUniformLocation(prog, 'peak'), peak);
      }
      gl.drawArrays(gl.TRIANGLES, 0, 3);
      const px = new Uint8Array(W * H * 4);
      gl.readPixels(0, 0, W, H, gl.RGBA, gl.UNSIGNED_BYTE, px);
      return [...px];
    },
    { shaders: ENHANCER_SHADERS, pass, src, sw, sh, W, H, peak },
  );
  await page.close();
  return out;
}

describe('picture enhancer shaders in Chromium', () => {
  it('sharpening leaves a flat region unchanged', async () => {
    const n = 8;
    const src = Array.from({ length: n * n }, () => [100, 150, 200, 255]).flat();
    const out = await runPass('sharpen', src, n, n, n, n);
    for (let i = 0; i < n * n; i++) {
      expect(Math.abs(out[i * 4] - 100)).toBeLessThanOrEqual(1);
      expect(Math.abs(out[i * 4 + 1] - 150)).toBeLessThanOrEqual(1);
      expect(Math.abs(out[i * 4 + 2] - 200)).toBeLessThanOrEqual(1);
    }
  });

  it('sharpening raises the contrast of an edge', async () => {
    const n = 8;
    const src = Array.from({ length: n * n }, (_, i) => (i % n < n / 2 ? [60, 60, 60, 255] : [180, 180, 180, 255])).flat();
    const out = await runPass('sharpen', src, n, n, n, n);
    // Output row 0 is the picture's top row; the edge sits between columns 3 and 4.
    expect(out[3 * 4]).toBeLessThan(60);
    expect(out[4 * 4]).toBeGreaterThan(180);
  });

  it('the upscale stays within the four nearest source pixels', async () => {
    const sw = 8;
    const sh = 6;
    let seed = 7;
    const rnd = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) >> 16) & 255;
    const src = Array.from({ length: sw * sh }, () => [rnd(), rnd(), rnd(), 255]).flat();
    const W = 19;
    const H = 15;
    const out = await runPass('upscale', src, sw, sh, W, H);
    const at = (x: number, y: number, c: number) => src[(Math.min(sh - 1, Math.max(0, y)) * sw + Math.min(sw - 1, Math.max(0, x))) * 4 + c];
    for (let y = 0; y < H; y++) {
      for (let x = 0; x < W; x++) {
        const px = ((x + 0.5) * sw) / W;
        const py = ((y + 0.5) * sh) / H;
        const ix = Math.floor(Math.floor(px - 0.5) + 0.5);
        const iy = Math.floor(Math.floor(py - 0.5) + 0.5);
        for (let c = 0; c < 3; c++) {
          const v = [at(ix, iy, c), at(ix + 1, iy, c), at(ix, iy + 1, c), at(ix + 1, iy + 1, c)];
          const got = out[(y * W + x) * 4 + c];
          expect(got).toBeGreaterThanOrEqual(Math.min(...v) - 1);
          expect(got).toBeLessThanOrEqual(Math.max(...v) + 1);
        }
      }
    }
  });
});

describe('picture enhancer failures in the media worker', () => {
  it('three failures in a row fall back to the browser\'s scaling for good, with one warning', async () => {
    // Late records, so that the worker's WebGL2 is taken away before the first picture.
    const { console: sc, page, worker } = await lateH264Session(env.browser, env.table, { n: 12, sid: 5 });
    await worker.evaluate(() => {
      const seen = { webgl2: 0, warnings: [] as string[] };
      (self as unknown as { __forced: typeof seen }).__forced = seen;
      const getContext = OffscreenCanvas.prototype.getContext;
      OffscreenCanvas.prototype.getContext = function (this: OffscreenCanvas, kind: string, ...rest: unknown[]) {
        if (kind === 'webgl2') {
          seen.webgl2++;
          return null;
        }
        return (getContext as (...a: unknown[]) => unknown).call(this, kind, ...rest);
      } as typeof getContext;
      const warn = console.warn;
      console.warn = (...a: unknown[]) => {
        seen.warnings.push(String(a[0]));
        warn(...a);
      };
    });
    // Twice the picture's size: every picture asks for the enhanced path.
    await page.evaluate(() => (window as unknown as { __view: { setLayout(a: unknown, l: string): void } }).__view.setLayout({ w: 640, h: 480 }, 'high'));
    await until(() => ackedSeqs(sc, 5).includes(12), 60_000, 'the last acknowledgement');
    await page.waitForTimeout(300);

    const forced = await worker.evaluate(() => (self as unknown as { __forced: { webgl2: number; warnings: string[] } }).__forced);
    expect(forced.webgl2).toBe(3);
    expect(forced.warnings.filter((w) => w === "picture enhancement unavailable, using the browser's scaling")).toHaveLength(1);
    // Every picture was still drawn, scaled by the 2D context.
    const shot = decodePng(await page.locator('#session').screenshot());
    expect([shot.width, shot.height]).toEqual([640, 480]);
    const near = (p: number[], q: number[]) => p.every((v, i) => Math.abs(v - q[i]) < 48);
    expect(near(shot.pixel(160, 120), [255, 0, 0])).toBe(true);
    expect(near(shot.pixel(480, 360), [255, 255, 255])).toBe(true);
    await page.close();
    await sc.stop();
  });
});
