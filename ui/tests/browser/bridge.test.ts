// The built web console against the real console bridge: its listener, handshake, connection,
// controller engine and session loop (tessary-console-fixture), whose relay link reaches a
// tessary-relay on loopback. The page is served at the listener's own origin, which the bridge
// admits; everything it says goes through the page's own client and worker.
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { closeTable, launch, loadTable, openPage, type Table } from './harness';

// Beside the asset table of the same build tree.
const manifest = process.env.TESSARY_UI_MANIFEST ?? join(import.meta.dirname, '../../../build/ui/assets.json');
const fixture = process.env.TESSARY_CONSOLE_FIXTURE ?? join(dirname(manifest), '../app/console/tessary-console-fixture');

let browser: Browser;
let table: Table;
let bridge: ChildProcess | undefined;
let url = '';

/** Starts the fixture and reads its address line, bounded. */
async function startBridge(): Promise<string> {
  bridge = spawn(fixture, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: bridge.stdout! });
  return Promise.race([
    new Promise<string>((resolve, reject) => {
      lines.on('line', (l) => l.startsWith('console ') && resolve(l.slice(8)));
      bridge!.once('exit', (code) => reject(new Error(`the console fixture ended with ${code}`)));
    }),
    new Promise<string>((_, reject) => setTimeout(() => reject(new Error('the console fixture did not start')), 20_000)),
  ]);
}

describe.skipIf(!existsSync(fixture))('web console against the real console bridge', () => {
  beforeAll(async () => {
    table = await loadTable();
    browser = await launch();
    url = await startBridge();
  });
  afterAll(async () => {
    await browser?.close();
    await closeTable(table);
    // Its input ending is the fixture's signal to stop its relay and exit; killed by pid if not.
    if (bridge && bridge.exitCode === null) {
      bridge.stdin!.end();
      const ended = new Promise((r) => bridge!.once('exit', r));
      const t = setTimeout(() => bridge!.kill('SIGKILL'), 10_000);
      await ended;
      clearTimeout(t);
    }
  });

  it('connects, sees the relay come up, and gets the engine\'s answers to its calls', async () => {
    const origin = `http://127.0.0.1:${new URL(url).port}`;
    const { page } = await openPage(browser, table, { consoleUrl: url, origin });
    await page.waitForFunction(() => (window as unknown as { __tessaryConsole?: unknown }).__tessaryConsole !== undefined, null, { timeout: 8000 });
    const seen = await page.evaluate(async () => {
      const c = (window as unknown as Record<string, any>).__tessaryConsole.client;
      const states: string[] = [];
      const connected = new Promise<void>((resolve) => {
        const check = (s: { state: string }) => {
          states.push(s.state);
          if (s.state === 'connected') resolve();
        };
        c.onServerStatus(check);
        check(c.status);
      });
      await c.whenOpen();
      const info = await c.appInfo();
      await Promise.race([connected, new Promise((r) => setTimeout(r, 15_000))]);
      const account = c.account();
      const view = c.view(document.createElement('canvas'), { size() {}, recovered() {}, undecodable() {}, cursor() {}, stats() {} });
      let problem: unknown = null;
      try {
        // The bridge reads the quality settings strictly: all five members the form requires.
        const settings = { fps: 30, bitrateKbps: 4000, maxShort: 1080, adaptive: true, codec: 'h264' };
        await c.connect('987654', { resume: null, hostKey: null, pairing: null, settings, audio: false }, view, () => {}, false);
      } catch (e) {
        problem = e;
      }
      return { info, states, account, problem };
    });
    expect(seen.info).toMatchObject({ hostname: 'console-fixture', version: '0.2.3', pinned: true, lang: 'en' });
    expect(seen.states[0]).toBe('connecting');
    expect(seen.states).toContain('connected');
    expect(seen.account).toMatchObject({ required: false, name: null });
    // The relay knows no host by that code: the engine's own refusal, through the bridge.
    expect(seen.problem).toEqual({ kind: 'codeNotFound' });
  });
});
