// A live session of the console page in Chromium: the real session, worker, decoder, canvas and
// track generator; a scripted console stands in for the controller engine and streams H.264
// fixtures, again when the page asks for a keyframe (on a busy machine the first records can come
// before the page's decoder is ready).
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { ScriptedConsole } from '../console/scripted-console';
import { fixture, h264Units } from '../fixtures/media';
import { until, withBrowser } from './harness';
import { decodePng } from './png';
import { openConsoleSession, videoSteps } from './session';

const env = withBrowser();

const hello = {
  type: 'hello', hostname: 'PC', os: 'linux', platform: 'linux', displays: [{ index: 0, width: 320, height: 240, primary: true }],
  current: 0, codecs: ['h264'], actions: [], files: false,
};
const helloStep = { at: 50, text: JSON.stringify({ type: 'event', ch: '$CH', event: hello }) };

// Whether the session's video element had a source at any time since the page opened, and has one now.
async function watchElement(page: Page) {
  await page.evaluate(() => {
    const w = window as unknown as Record<string, unknown>;
    w.__hadSource = false;
    setInterval(() => {
      const v = document.querySelector('.canvas-host video.remote-video') as HTMLVideoElement | null;
      if (v?.srcObject) w.__hadSource = true;
    }, 5);
  });
  return {
    hadSource: () => page.evaluate(() => (window as unknown as Record<string, boolean>).__hadSource),
    source: () => page.locator('.canvas-host video.remote-video').evaluate((v: HTMLVideoElement) => v.srcObject !== null),
  };
}

describe('session pictures in Chromium', () => {
  it('a busy stream plays in the video element; once it stops the canvas shows the last picture and the element lets go', async () => {
    const pictures = videoSteps(h264Units(fixture('h264.264')).slice(0, 20), { codec: 0, size: () => [320, 240], startAt: 500 });
    const c = await ScriptedConsole.start({ stream: [helloStep, ...pictures], sid: 3, keyframes: true });
    const page = await openConsoleSession(env.browser, env.table, c.url);
    const el = await watchElement(page);
    const video = page.locator('.canvas-host video.remote-video');
    await until(async () => (await video.count()) === 1 && (await el.hadSource()), 60_000, 'the element playing the pictures');
    // The stream over: nothing sent for a while (a keyframe request sends it again), and the
    // element without its source.
    await until(async () => c.now() - c.sent[c.sent.length - 1] > 2000 && !(await el.source()), 60_000, 'the stream over');
    expect(await video.evaluate((v: HTMLVideoElement) => v.paused)).toBe(true);
    const vb = (await video.boundingBox())!;
    const cb = (await page.locator('.canvas-host canvas').boundingBox())!;
    for (const k of ['x', 'y', 'width', 'height'] as const) expect(Math.abs(vb[k] - cb[k])).toBeLessThan(1);
    expect(cb.width).toBeGreaterThan(320); // enlarged to the stage by the page, not the worker

    const near = (p: number[], q: number[]) => p.every((v, i) => Math.abs(v - q[i]) < 48);
    const quadrants = async () => {
      const shot = decodePng(await page.screenshot({ clip: cb }));
      const at = (fx: number, fy: number) => shot.pixel(Math.floor(shot.width * fx), Math.floor(shot.height * fy));
      return [near(at(0.25, 0.25), [255, 0, 0]), near(at(0.75, 0.25), [0, 255, 0]), near(at(0.25, 0.75), [0, 0, 255]), near(at(0.75, 0.75), [255, 255, 255])];
    };
    expect(await quadrants()).toEqual([true, true, true, true]);

    // The element under the pointer over the picture is the canvas, which takes the input.
    const hit = await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.tagName, { x: cb.x + cb.width / 2, y: cb.y + cb.height / 2 });
    expect(hit).toBe('CANVAS');

    // Taken out of the page and put back (a tab switch, the grid) with no picture coming, as for
    // a session that ended: nothing plays, and the canvas still shows the last picture.
    const back = await page.evaluate(async () => {
      const s = (window as unknown as Record<string, any>).__tessaryConsole.store.get().sessions[0];
      const host = document.querySelector('.canvas-host') as HTMLElement;
      const v = host.querySelector('video.remote-video') as HTMLVideoElement;
      s.detach();
      await new Promise((r) => setTimeout(r, 100));
      s.attach(host);
      await new Promise((r) => setTimeout(r, 1500));
      return [v.paused, v.srcObject === null, v.isConnected];
    });
    expect(back).toEqual([true, true, true]);
    expect(await quadrants()).toEqual([true, true, true, true]);
    await page.context().close();
    await c.stop();
  }, 300_000);

  it('a quiet stream is drawn on the canvas by its changed boxes, to the same pixels as whole pictures', async () => {
    // Pictures 300 ms apart, each moving a small box: the screen of a clock or a cursor.
    const pictures = videoSteps(h264Units(fixture('tick.264')), { codec: 0, size: () => [320, 240], startAt: 500, gapMs: 300 });
    const c = await ScriptedConsole.start({ stream: [helloStep, ...pictures], sid: 3, keyframes: true });
    const page = await openConsoleSession(env.browser, env.table, c.url);
    const el = await watchElement(page);
    await until(async () => c.sent.length >= pictures.length + 1 && c.now() - c.sent[c.sent.length - 1] > 1500, 60_000, 'the stream over');
    expect(await el.hadSource()).toBe(false);
    const cb = (await page.locator('.canvas-host canvas').boundingBox())!;
    const boxed = decodePng(await page.screenshot({ clip: cb }));
    // The box's last place (x 141-157, y 128-140 of 320x240), yellow, on the blue quadrant.
    const at = (x: number, y: number) => boxed.pixel(Math.floor((boxed.width * x) / 320), Math.floor((boxed.height * y) / 240));
    const near = (p: number[], q: number[]) => p.every((v, i) => Math.abs(v - q[i]) < 48);
    expect(near(at(149, 134), [255, 255, 0])).toBe(true);
    expect(near(at(39, 57), [255, 0, 0])).toBe(true); // where the box was first, on red: drawn over

    // Enhancement on and off again takes the last picture through the element and then back onto
    // the canvas whole: the same pixels as its boxes drew.
    await page.evaluate(() => (window as unknown as Record<string, any>).__tessaryConsole.store.setEnhance('low'));
    await until(() => el.hadSource(), 60_000, 'the picture through the element');
    await page.evaluate(() => (window as unknown as Record<string, any>).__tessaryConsole.store.setEnhance('off'));
    await until(async () => !(await el.source()), 60_000, 'the element letting go');
    await page.waitForTimeout(300);
    const whole = decodePng(await page.screenshot({ clip: cb }));
    let differ = 0;
    for (let y = 0; y < whole.height; y++) for (let x = 0; x < whole.width; x++) if (whole.pixel(x, y).some((v, i) => v !== boxed.pixel(x, y)[i])) differ++;
    expect(differ).toBe(0);
    await page.context().close();
    await c.stop();
  }, 300_000);
});
