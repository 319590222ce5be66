// A live session of the console page in Chromium, shown through its video element: the real
// session, worker, decoder and track generator; a scripted console stands in for the controller
// engine and streams the four-colour H.264 fixture, again when the page asks for a keyframe (on a
// busy machine the first records can come before the page's decoder is ready).
import { describe, expect, it } from 'vitest';
import { ScriptedConsole } from '../console/scripted-console';
import { fixture, h264Units } from '../fixtures/media';
import { until, withBrowser } from './harness';
import { decodePng } from './png';
import { openConsoleSession, videoSteps } from './session';

const env = withBrowser();

describe('session pictures in a video element in Chromium', () => {
  it('shows them over the canvas, keeps the last one once paused, and the canvas keeps the pointer', async () => {
    const hello = {
      type: 'hello', hostname: 'PC', os: 'linux', platform: 'linux', displays: [{ index: 0, width: 320, height: 240, primary: true }],
      current: 0, codecs: ['h264'], actions: [], files: false,
    };
    const pictures = videoSteps(h264Units(fixture('h264.264')).slice(0, 20), { codec: 0, size: () => [320, 240], startAt: 500 });
    const c = await ScriptedConsole.start({ stream: [{ at: 50, text: JSON.stringify({ type: 'event', ch: '$CH', event: hello }) }, ...pictures], sid: 3, keyframes: true });
    const page = await openConsoleSession(env.browser, env.table, c.url);
    const video = page.locator('.canvas-host video.remote-video');
    // Paused is the state a second after the stream's last picture.
    await until(
      async () => (await video.count()) === 1 && (await video.evaluate((v: HTMLVideoElement) => v.videoWidth === 320 && v.paused)),
      60_000,
      'the pictures shown and the stream over',
    );
    const vb = (await video.boundingBox())!;
    const cb = (await page.locator('.canvas-host canvas').boundingBox())!;
    for (const k of ['x', 'y', 'width', 'height'] as const) expect(Math.abs(vb[k] - cb[k])).toBeLessThan(1);
    expect(cb.width).toBeGreaterThan(320); // enlarged to the stage by the page, not the worker

    const shot = decodePng(await page.screenshot({ clip: cb }));
    const near = (p: number[], q: number[]) => p.every((v, i) => Math.abs(v - q[i]) < 48);
    const at = (fx: number, fy: number) => shot.pixel(Math.floor(shot.width * fx), Math.floor(shot.height * fy));
    expect(near(at(0.25, 0.25), [255, 0, 0])).toBe(true);
    expect(near(at(0.75, 0.25), [0, 255, 0])).toBe(true);
    expect(near(at(0.25, 0.75), [0, 0, 255])).toBe(true);
    expect(near(at(0.75, 0.75), [255, 255, 255])).toBe(true);

    // The element under the pointer over the picture is the canvas, which takes the input.
    const hit = await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.tagName, { x: cb.x + cb.width / 2, y: cb.y + cb.height / 2 });
    expect(hit).toBe('CANVAS');

    // The stream over: nothing sent for a while (a keyframe request sends it again).
    await until(async () => c.now() - c.sent[c.sent.length - 1] > 2000 && (await video.evaluate((v: HTMLVideoElement) => v.paused)), 60_000, 'the stream over');
    // Taken out of the page and put back (a tab switch, the grid) with no picture coming, as for
    // a session that ended: the element stays paused (a playing one keeps the compositor drawing)
    // and still shows the last picture.
    const back = await page.evaluate(async () => {
      const s = (window as unknown as Record<string, any>).__tessaryConsole.store.get().sessions[0];
      const host = document.querySelector('.canvas-host') as HTMLElement;
      const v = host.querySelector('video.remote-video') as HTMLVideoElement;
      s.detach();
      await new Promise((r) => setTimeout(r, 100));
      s.attach(host);
      const at = [v.paused];
      await new Promise((r) => setTimeout(r, 1500));
      return [...at, v.paused, v.isConnected];
    });
    expect(back).toEqual([true, true, true]);
    const again = decodePng(await page.screenshot({ clip: cb }));
    expect(near(again.pixel(Math.floor(again.width * 0.25), Math.floor(again.height * 0.25)), [255, 0, 0])).toBe(true);
    expect(near(again.pixel(Math.floor(again.width * 0.75), Math.floor(again.height * 0.75)), [255, 255, 255])).toBe(true);
    await page.context().close();
    await c.stop();
  }, 300_000);
});
