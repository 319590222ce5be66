// The console's title bar in Chromium, where layout, fonts, container queries and pointer events
// are real: the window moves by its title bar, tabs narrow and swap at their drawn widths, and
// the code boxes get their font. The native half is the harness's recording stand-in.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { ScriptedConsole } from '../console/scripted-console';
import { openPage, until, withBrowser } from '../browser/harness';

const env = withBrowser();

const windowCalls = async (calls: () => Promise<{ cmd: string }[]>) =>
  (await calls()).map((c) => c.cmd).filter((c) => c === 'plugin:window|start_dragging' || c === 'plugin:window|internal_toggle_maximize');

const order = (page: Page) =>
  page.evaluate(() => (window as unknown as Record<string, any>).__tessaryConsole.store.get().sessions.map((s: { code: string }) => s.code) as string[]);

describe('console title bar in Chromium', () => {
  it('moves the window, narrows and swaps tabs at their drawn widths, and shows 28px code digits', async () => {
    const c = await ScriptedConsole.start({});
    const { page, calls } = await openPage(env.browser, env.table, { consoleUrl: c.url });
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.locator('.code-box').first().waitFor({ timeout: 8000 });

    // The six code boxes: 28px semibold tabular digits in the page's own font.
    const font = await page.evaluate(() => {
      const s = getComputedStyle(document.querySelector('.code-box')!);
      return [s.fontSize, s.fontWeight, s.fontVariantNumeric, s.lineHeight, s.fontFamily === getComputedStyle(document.body).fontFamily];
    });
    expect(font).toEqual(['28px', '600', 'tabular-nums', '28px', true]);

    // A press on the bar's free space moves the window, a double press maximizes it; a press on
    // a tab or a button is theirs alone.
    const strip = (await page.locator('.tabstrip').boundingBox())!;
    const free = { x: strip.x + strip.width - 20, y: strip.y + strip.height / 2 };
    await page.mouse.click(free.x, free.y);
    await until(async () => (await windowCalls(calls)).length === 1, 5000, 'start_dragging');
    await page.mouse.dblclick(free.x, free.y);
    await until(async () => (await windowCalls(calls)).includes('plugin:window|internal_toggle_maximize'), 5000, 'maximize');
    const afterBar = (await windowCalls(calls)).length;
    await page.locator('.tab').first().click();
    await page.locator('.title-actions button').last().click();
    await page.keyboard.press('Escape');
    await page.waitForTimeout(200);
    expect((await windowCalls(calls)).length).toBe(afterBar);

    // Three tabs; the first is dragged to the right.
    await (await page.evaluateHandle(() => (window as unknown as Record<string, any>).__tessaryConsole)).evaluate(async (t) => {
      for (const code of ['111111', '222222', '333333']) await t.openSession(code, t.presetSettings('balanced', 'h264'));
    });
    await until(async () => (await page.locator('.tab[data-session]').count()) === 3, 8000, 'three tabs');
    const tabs = page.locator('.tab[data-session]');
    const a = (await tabs.nth(0).boundingBox())!;
    const b = (await tabs.nth(1).boundingBox())!;
    const half = (b.x + b.width - (a.x + a.width)) / 2;
    const y = a.y + a.height / 2;
    await page.mouse.move(a.x + 20, y);
    await page.mouse.down();
    await page.mouse.move(a.x + 20 + half - 6, y, { steps: 12 });
    // Not yet past half the way, and drawn where the pointer holds it.
    expect(await order(page)).toEqual(['111111', '222222', '333333']);
    const held = (await page.locator('.tab.dragging').boundingBox())!;
    expect(Math.abs(held.x - (a.x + half - 6))).toBeLessThan(1.5);
    await page.mouse.move(a.x + 20 + half + 6, y, { steps: 4 });
    await until(async () => (await order(page))[1] === '111111', 5000, 'the swap');
    const moved = (await page.locator('.tab.dragging').boundingBox())!;
    expect(Math.abs(moved.x - (a.x + half + 6))).toBeLessThan(1.5);
    await page.mouse.up();

    // Narrowing by the tab's own width: at 84px the title and an inactive tab's close button go,
    // at 60px every close button.
    const shown = await page.evaluate(() => {
      const out: Record<number, [string, string, string]> = {};
      const tabs = [...document.querySelectorAll<HTMLElement>('.tab[data-session]')];
      const active = tabs.find((t) => t.classList.contains('active'))!;
      const other = tabs.find((t) => !t.classList.contains('active'))!;
      for (const w of [85, 84, 61, 60]) {
        for (const t of [active, other]) {
          t.style.flex = `0 0 ${w}px`;
          t.style.minWidth = '0';
        }
        const d = (el: Element | null) => (el ? getComputedStyle(el).display : 'none');
        out[w] = [d(other.querySelector('.tab-title')), d(other.querySelector('.tab-close')), d(active.querySelector('.tab-close'))];
      }
      return out;
    });
    expect(shown).toEqual({
      85: ['block', 'grid', 'grid'],
      84: ['none', 'none', 'grid'],
      61: ['none', 'none', 'grid'],
      60: ['none', 'none', 'none'],
    });

    await page.context().close();
    await c.stop();
  });
});
