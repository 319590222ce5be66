// The console page in Chromium: a session that stops taking input while its canvas keeps the
// focus (nothing blurs it, as when the canvas is only moved) lets go of what the technician holds.
import type { WebSocket } from 'ws';
import { describe, expect, it } from 'vitest';
import { ScriptedConsole } from '../console/scripted-console';
import { until, withBrowser } from './harness';
import { openConsoleSession } from './session';

const env = withBrowser();

type Ev = Record<string, unknown> & { type: string };

describe('interactive mode in Chromium', () => {
  it('leaving it releases the held key and button, the canvas still focused', async () => {
    let c: ScriptedConsole | undefined;
    const sockets = () => (c as unknown as { sockets: Set<WebSocket> }).sockets;
    const hello = {
      type: 'hello', hostname: 'PC', os: 'linux', platform: 'linux', displays: [{ index: 0, width: 320, height: 240, primary: true }],
      current: 0, codecs: ['h264'], actions: [], files: false,
    };
    c = await ScriptedConsole.start({
      replies: {
        connect: (msg) => {
          setTimeout(() => {
            for (const ws of sockets()) ws.send(JSON.stringify({ type: 'event', ch: msg.ch, event: hello }));
          }, 0);
          return { sid: 3, code: msg.code, hostName: 'PC', hostOs: 'linux', resume: null, hostKey: null, safety: null };
        },
      },
    });
    const events = () => c!.texts().filter((t) => t.cmd === 'input').flatMap((t) => t.events as Ev[]);
    const page = await openConsoleSession(env.browser, env.table, c.url);
    const interactive = () => page.evaluate(() => (window as unknown as Record<string, any>).__tessaryConsole.store.get().sessions[0]?.interactive === true);
    await until(interactive, 60_000, 'the live session taking input');
    const box = (await page.locator('.canvas-host canvas').boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.keyboard.down('ShiftLeft');
    await until(() => events().some((e) => e.type === 'key' && e.code === 'ShiftLeft'), 60_000, 'the key-down');
    expect(events().some((e) => e.type === 'releaseAll')).toBe(false);

    await page.evaluate(() => (window as unknown as Record<string, any>).__tessaryConsole.store.get().sessions[0].setInteractive(false));
    await until(() => events().some((e) => e.type === 'releaseAll'), 60_000, 'releaseAll');
    expect(await page.evaluate(() => document.activeElement?.tagName)).toBe('CANVAS');
    expect(events().filter((e) => e.type === 'releaseAll')).toHaveLength(1);
    await page.keyboard.up('ShiftLeft');
    await page.mouse.up();
    await page.context().close();
    await c.stop();
  }, 300_000);
});
