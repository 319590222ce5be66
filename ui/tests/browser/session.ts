// Page-side helpers: a session canvas bound to the console through the page's own client.
import type { Browser, Page, Worker } from 'playwright-core';
import { HEADER_LEN, writeHeader } from '../../src/lib/media/record';
import { fixture, h264Units, type AccessUnit } from '../fixtures/media';
import { ScriptedConsole, type Step } from '../console/scripted-console';
import { openPage, until, type Table } from './harness';

/** The console page at 1280x800, connected to `consoleUrl`, with a session opened by code at the
 * balanced preset (H.264), as a technician opens one. */
export async function openConsoleSession(browser: Browser, table: Table, consoleUrl: string): Promise<Page> {
  const { page } = await openPage(browser, table, { consoleUrl });
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.locator('.server-ind.connected').waitFor({ timeout: 60_000 });
  await page.evaluate(async () => {
    const T = (window as unknown as Record<string, any>).__tessaryConsole;
    await T.openSession('314159', T.presetSettings('balanced', 'h264'));
  });
  return page;
}

export function videoSteps(aus: AccessUnit[], opts: { codec: number; size: (i: number) => [number, number]; startAt?: number; gapMs?: number; firstSeq?: number }): Step[] {
  return aus.map((au, i) => {
    const rec = new Uint8Array(HEADER_LEN + au.data.length);
    const [w, h] = opts.size(i);
    writeHeader(rec, { kind: 1, flags: au.key ? 1 : 0, b2: opts.codec, seq: (opts.firstSeq ?? 1) + i, width: w, height: h, timeUs: i * 33_333 });
    rec.set(au.data, HEADER_LEN);
    return { at: (opts.startAt ?? 100) + i * (opts.gapMs ?? 33), bin: rec };
  });
}

/** Creates a canvas session in the page and connects it; events land in window.__log. */
export async function startSession(page: Page, audio = false): Promise<number> {
  await page.waitForFunction(() => (window as unknown as { __tessaryConsole?: unknown }).__tessaryConsole !== undefined, null, { timeout: 60_000 });
  return page.evaluate(async (audio) => {
    const w = window as unknown as Record<string, any>;
    const T = w.__tessaryConsole;
    const log: unknown[][] = (w.__log = []);
    const canvas = document.createElement('canvas');
    canvas.id = 'session';
    canvas.tabIndex = 0;
    canvas.style.display = 'block';
    document.body.prepend(canvas);
    const view = T.client.view(canvas, {
      size: (a: number, b: number) => log.push(['size', a, b]),
      recovered: () => log.push(['recovered']),
      undecodable: (c: string) => log.push(['undecodable', c]),
      cursor: () => log.push(['cursor']),
      stats: () => {},
    });
    w.__view = view;
    w.__canvas = canvas;
    await T.client.whenOpen();
    const reply = await T.client.connect('123456', { resume: null, hostKey: null, pairing: null, settings: {}, audio }, view, (e: { type: string }) => log.push(['event', e.type]), false);
    w.__sid = reply.sid;
    return reply.sid as number;
  }, audio);
}

export const pageLog = (page: Page) => page.evaluate(() => (window as unknown as { __log: unknown[][] }).__log);

/**
 * A connected session whose console streams the first `n` pictures of the H.264 fixture
 * (320x240, `gapMs` apart) only after 1.5 s, so that a test can reach into the media worker
 * before the first record arrives.
 */
export async function lateH264Session(browser: Browser, table: Table, o: { n: number; sid: number; gapMs?: number }): Promise<{ console: ScriptedConsole; page: Page; worker: Worker }> {
  const aus = h264Units(fixture('h264.264')).slice(0, o.n);
  const steps = videoSteps(aus, { codec: 0, size: () => [320, 240], startAt: 1500, gapMs: o.gapMs });
  const sc = await ScriptedConsole.start({ stream: steps, sid: o.sid });
  const { page } = await openPage(browser, table, { consoleUrl: sc.url });
  await startSession(page);
  await until(() => page.workers().length > 0, 60_000, 'the media worker');
  return { console: sc, page, worker: page.workers()[0] };
}

/** The sequence number of each video acknowledgement the console got, in order. */
export function ackedSeqs(c: ScriptedConsole, sid: number): number[] {
  return c
    .binaries()
    .filter((b) => b.bin!.length === 9 && b.bin![0] === 1)
    .map((b) => new DataView(b.bin!.buffer, b.bin!.byteOffset, 9))
    .filter((dv) => dv.getUint32(1, true) === sid)
    .map((dv) => dv.getUint32(5, true));
}
