import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { ScriptedConsole } from '../console/scripted-console';
import { openPage, until, withBrowser } from './harness';
import { startSession } from './session';

const env = withBrowser();
let c: ScriptedConsole;
let page: Page;

type Ev = Record<string, unknown> & { type: string };

beforeAll(async () => {
  c = await ScriptedConsole.start({ sid: 11 });
  page = (await openPage(env.browser, env.table, { consoleUrl: c.url })).page;
  await startSession(page);
  await page.evaluate(() => {
    const w = window as unknown as Record<string, any>;
    const canvas = w.__canvas as HTMLCanvasElement;
    canvas.style.width = '400px';
    canvas.style.height = '200px';
    const cap = new w.__tessaryConsole.InputCapture(canvas, () => true, (events: unknown[]) =>
      w.__tessaryConsole.client.command({ cmd: 'input', sid: w.__sid, events }),
    );
    cap.interactive = true;
    canvas.focus();
  });
});
afterAll(async () => {
  await c?.stop();
});

const batches = () => c.texts().filter((t) => t.cmd === 'input') as { sid: number; events: Ev[] }[];

describe('input in Chromium', () => {
  it('real pointer, wheel and key events arrive as batches of the protocol', async () => {
    const box = (await page.locator('#session').boundingBox())!;
    await page.mouse.move(box.x + 100, box.y + 50);
    for (let i = 1; i <= 20; i++) await page.mouse.move(box.x + 100 + i * 5, box.y + 50);
    await page.mouse.move(box.x + 300, box.y + 150);
    await page.mouse.down();
    await page.mouse.up();
    await page.mouse.wheel(0, 100);
    await page.keyboard.down('KeyA');
    await page.keyboard.up('KeyA');
    await until(() => batches().some((b) => b.events.some((e) => e.type === 'key' && e.down === false)), 60_000, 'the key-up');

    const all = batches();
    expect(all.every((b) => b.sid === 11)).toBe(true);
    const events = all.flatMap((b) => b.events);
    const moves = events.filter((e) => e.type === 'mouseMove');
    // Queued moves are coalesced: a batch never holds two moves in a row.
    for (const b of all) for (let i = 1; i < b.events.length; i++) expect(b.events[i].type === 'mouseMove' && b.events[i - 1].type === 'mouseMove').toBe(false);
    for (const m of moves) {
      expect(m.x).toBeGreaterThanOrEqual(0);
      expect(m.x).toBeLessThanOrEqual(1);
    }
    const press = events.findIndex((e) => e.type === 'mouseButton' && e.down === true);
    expect(events[press - 1]).toEqual({ type: 'mouseMove', x: 0.75, y: 0.75 });
    expect(events.slice(press)).toEqual([
      { type: 'mouseButton', button: 'left', down: true },
      { type: 'mouseMove', x: 0.75, y: 0.75 },
      { type: 'mouseButton', button: 'left', down: false },
      { type: 'wheel', dx: 0, dy: -120 },
      { type: 'key', code: 'KeyA', down: true },
      { type: 'key', code: 'KeyA', down: false },
    ]);
  });

  it('losing focus releases everything', async () => {
    await page.evaluate(() => (document.activeElement as HTMLElement).blur());
    await until(() => batches().some((b) => b.events.some((e) => e.type === 'releaseAll')), 60_000, 'releaseAll');
  });
});
