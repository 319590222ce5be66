// The console's views in Chromium against the scripted console: a code typed, approval with its
// safety code, the live picture with toolbar statistics, files both ways, a language change and
// a kick.
import { randomBytes } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { WebSocket } from 'ws';
import { describe, expect, it } from 'vitest';
import { ScriptedConsole } from '../console/scripted-console';
import { fixture, h264Units } from '../fixtures/media';
import { openPage, until, withBrowser } from '../browser/harness';
import { videoSteps } from '../browser/session';

const env = withBrowser();

/** Pushes one session event to every page connected to the scripted console. */
function push(c: ScriptedConsole, ch: number, event: Record<string, unknown>): void {
  for (const ws of (c as unknown as { sockets: Set<WebSocket> }).sockets) ws.send(JSON.stringify({ type: 'event', ch, event }));
}

describe('console views in Chromium', () => {
  it('connects by a typed code, shows approval, the live session, moves files, follows the language and a kick', async () => {
    const aus = h264Units(fixture('h264.264'));
    const hello = {
      type: 'hello', hostname: 'OFFICE-PC', os: 'Debian GNU/Linux 12', version: '0.2.3', platform: 'linux',
      displays: [{ index: 0, width: 320, height: 240, primary: true }], current: 0, codecs: ['h264'], actions: [], files: true, touch: false,
    };
    const stream = [
      { at: 0, text: JSON.stringify({ type: 'event', ch: '$CH', event: { type: 'awaitingApproval' } }) },
      { at: 4000, text: JSON.stringify({ type: 'event', ch: '$CH', event: hello }) },
      ...videoSteps(aus, { codec: 0, size: () => [320, 240], startAt: 4100 }),
      { at: 4200, text: JSON.stringify({ type: 'event', ch: '$CH', event: { type: 'stats', fps: 29.7, kbps: 1500, rttMs: 12.4, width: 320, height: 240, direct: false } }) },
    ];
    let ch = 0;
    // Answered here rather than by the scripted console's default, to carry a safety code.
    const internals = () => c as unknown as { sockets: Set<WebSocket>; play(ws: WebSocket, ch: number): void };
    const c: ScriptedConsole = await ScriptedConsole.start({
      stream,
      sid: 7,
      replies: {
        connect: (msg) => {
          ch = Number(msg.ch);
          setTimeout(() => internals().play([...internals().sockets][0], ch), 0);
          return { sid: 7, code: msg.code, hostName: 'OFFICE-PC', hostOs: 'Debian GNU/Linux 12', resume: null, hostKey: 'hk-invented', safety: '482-913' };
        },
      },
    });
    const { page, calls } = await openPage(env.browser, env.table, { consoleUrl: c.url });
    await page.setViewportSize({ width: 1280, height: 800 });

    // 1. The code is typed.
    await page.locator('.code-box').first().waitFor({ timeout: 60_000 });
    await until(async () => (await page.locator('.server-ind.connected').count()) > 0, 60_000, 'the relay shown connected');
    await page.locator('.code-box').first().click();
    await page.keyboard.type('482913');
    await page.keyboard.press('Enter');
    await until(() => c.texts().some((t) => t.cmd === 'connect'), 60_000, 'connect');
    expect(c.texts().find((t) => t.cmd === 'connect')).toMatchObject({ code: '482913', pairing: null, settings: { fps: 30, bitrateKbps: 4000, maxShort: 1080 } });

    // 2. The approving overlay shows the safety code.
    await page.locator('.overlay-card.approving .safety').waitFor({ timeout: 60_000 });
    expect(await page.evaluate(() => document.querySelector('.overlay-card.approving .safety')?.textContent)).toBe('Safety code 482-913');

    // 3. The live picture and the toolbar's statistics.
    await page.locator('.overlay-card').waitFor({ state: 'detached', timeout: 60_000 });
    await until(async () => (await page.locator('.addr-stats').textContent())?.includes('30 fps') ?? false, 60_000, 'statistics');
    // The console client adds its own measured round trip to the host's.
    expect(await page.locator('.addr-stats').textContent()).toMatch(/^30 fps1\.5 Mbps\d+ msRelayed320×240$/);
    expect(await page.evaluate(() => document.querySelector('canvas.remote-canvas') !== null)).toBe(true);

    // 4. An upload and a download arrive byte-identical.
    const up = randomBytes(300_000);
    const upPath = join(tmpdir(), `tessary-upload-${process.pid}.bin`);
    writeFileSync(upPath, up);
    await page.getByLabel('Files').click();
    const chooser = page.waitForEvent('filechooser');
    await page.locator('.fp-drop').click();
    await (await chooser).setFiles(upPath);
    await until(() => c.texts().some((t) => t.cmd === 'fileOpen'), 60_000, 'fileOpen');
    const open = c.texts().find((t) => t.cmd === 'fileOpen')!;
    expect(open).toMatchObject({ sid: 7, name: `tessary-upload-${process.pid}.bin`, size: 300_000 });
    await until(() => c.texts().some((t) => t.cmd === 'fileClose'), 60_000, 'fileClose');
    const sent = Buffer.concat(c.binaries().filter((b) => b.bin![0] === 3 && new DataView(b.bin!.buffer, b.bin!.byteOffset).getUint32(5, true) === open.file).map((b) => Buffer.from(b.bin!.subarray(9))));
    expect(sent.equals(up)).toBe(true);
    push(c, ch, { type: 'fileResult', id: open.file, state: 'saved', path: '/home/user/Downloads/upload.bin', detail: null });

    const down = randomBytes(200_000);
    push(c, ch, { type: 'dirList', listing: { path: '/home/user', parent: '/home', places: [], entries: [{ name: 'report.bin', path: '/home/user/report.bin', dir: false, size: down.length, modified: 0 }], error: null, truncated: false } });
    await page.locator('.entry', { hasText: 'report.bin' }).waitFor({ timeout: 60_000 });
    const download = page.waitForEvent('download', { timeout: 60_000 });
    await page.locator('.entry', { hasText: 'report.bin' }).click();
    await until(() => c.texts().some((t) => t.cmd === 'download'), 60_000, 'download');
    const req = c.texts().find((t) => t.cmd === 'download')!;
    push(c, ch, { type: 'fileIncoming', id: req.file, name: 'report.bin', size: down.length });
    for (let i = 0; i < down.length; i += 65536) push(c, ch, { type: 'fileChunk', id: req.file, data: down.subarray(i, i + 65536).toString('base64') });
    push(c, ch, { type: 'fileResult', id: req.file, state: 'saved', path: null, detail: null });
    const d = await download;
    expect(d.suggestedFilename()).toBe('report.bin');
    expect(readFileSync((await d.path())!).equals(down)).toBe(true);

    // 5. "lang-changed" re-renders every visible view.
    await page.keyboard.press('Escape');
    await page.evaluate(() => (window as unknown as { __TESSARY_IPC__: { dispatch(n: string, p: unknown): void } }).__TESSARY_IPC__.dispatch('lang-changed', 'pt'));
    await until(async () => (await page.locator('.server-ind').textContent()) === 'Online' && (await page.getByTitle('Qualidade').count()) > 0, 60_000, 'Portuguese');
    expect(await page.evaluate(() => [document.documentElement.lang, document.title])).toEqual(['pt-BR', 'Console Corvantis']);

    // 6. `closed` {kicked} shows its overlay.
    push(c, ch, { type: 'closed', reason: { kind: 'kicked' }, retry: false });
    await page.locator('.overlay-card.closed').waitFor({ timeout: 60_000 });
    expect(await page.locator('.overlay-card.closed p').first().textContent()).toBe('O cliente desconectou você');
    expect((await calls()).some((x) => x.cmd === 'devices_load')).toBe(true);
    await page.context().close();
    await c.stop();
  }, 300_000);
});
