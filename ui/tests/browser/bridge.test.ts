// The built web console against the real console bridge: its listener, handshake, connection,
// controller engine and session loop (tessary-console-fixture), whose relay link reaches a
// tessary-relay on loopback, with a real host behind it for the live session. The page is served
// at the listener's own origin, which the bridge admits; everything it says goes through the
// page's own client and worker.
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { openPage, until, withBrowser } from './harness';
import { decodePng } from './png';
import { pageLog } from './session';

// Beside the asset table of the same build tree.
const manifest = process.env.TESSARY_UI_MANIFEST ?? join(import.meta.dirname, '../../../build/ui/assets.json');
const fixture = process.env.TESSARY_CONSOLE_FIXTURE ?? join(dirname(manifest), '../app/console/tessary-console-fixture');

/** The fixture: its console address, its host's codes (with --host), and its answers. */
class Bridge {
  url = '';
  host: { code: string; pairing: string } | null = null;
  private waiting: ((line: string) => boolean)[] = [];

  private constructor(readonly proc: ChildProcess) {
    createInterface({ input: proc.stdout! }).on('line', (l) => {
      this.waiting = this.waiting.filter((w) => !w(l));
    });
  }

  /** Starts it and reads its address (and host) lines, bounded. */
  static async start(args: string[] = []): Promise<Bridge> {
    const b = new Bridge(spawn(fixture, args, { stdio: ['pipe', 'pipe', 'inherit'] }));
    const wantHost = args.includes('--host');
    try {
      await b.line((l) => {
        if (l.startsWith('console ')) b.url = l.slice(8);
        if (l.startsWith('host ')) {
          const [, code, pairing] = l.split(' ');
          b.host = { code, pairing };
        }
        return b.url !== '' && (!wantHost || b.host !== null);
      }, 120_000, 'the console fixture to start');
    } catch (e) {
      await b.stop();
      throw e;
    }
    return b;
  }

  /** Resolves once `match` accepts a line of its output; fails when it ends or `ms` pass. */
  line(match: (line: string) => boolean, ms: number, what: string): Promise<void> {
    return new Promise<void>((resolve, reject) => {
      const t = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
      const ended = (code: number | null) => reject(new Error(`the console fixture ended with ${code}`));
      this.proc.once('exit', ended);
      this.waiting.push((l) => {
        if (!match(l)) return false;
        clearTimeout(t);
        this.proc.off('exit', ended);
        resolve();
        return true;
      });
    });
  }

  /** The number of video records its host has sent so far. */
  async records(): Promise<number> {
    let n = -1;
    const got = this.line((l) => l.startsWith('records ') && ((n = Number(l.slice(8))), true), 30_000, "the host's record count");
    this.proc.stdin!.write('records\n');
    await got;
    return n;
  }

  /** Its input ending is its signal to stop its host and relay and exit; killed by pid if not. */
  async stop(): Promise<void> {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    const ended = new Promise((r) => this.proc.once('exit', r));
    this.proc.stdin!.end();
    const t = setTimeout(() => this.proc.kill('SIGKILL'), 15_000);
    await ended;
    clearTimeout(t);
  }
}

/**
 * Waits until `count` reaches `want`, as long as it keeps rising: fails once it has stood still
 * for `stallMs`. The count may pass `want` between two looks (the host goes on sending), so
 * reaching means at least.
 */
async function whileRising(count: () => Promise<number>, want: number, stallMs: number, what: string): Promise<void> {
  let last = -1;
  let since = Date.now();
  for (;;) {
    const n = await count();
    if (n >= want) return;
    if (n !== last) {
      last = n;
      since = Date.now();
    } else if (Date.now() - since > stallMs) {
      throw new Error(`timed out waiting for ${what}: ${n} of ${want}, none more for ${stallMs} ms`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** The page's own origin: the listener's, which the bridge admits. */
const ownOrigin = (url: string) => `http://127.0.0.1:${new URL(url).port}`;

describe.skipIf(!existsSync(fixture))('web console against the real console bridge', () => {
  const env = withBrowser();
  let bridge: Bridge;
  let url = '';
  beforeAll(async () => {
    bridge = await Bridge.start();
    url = bridge.url;
  }, 180_000);
  afterAll(async () => {
    await bridge?.stop();
  });

  it('connects, sees the relay come up, and gets the engine\'s answers to its calls', { timeout: 180_000 }, async () => {
    const { page } = await openPage(env.browser, env.table, { consoleUrl: url, origin: ownOrigin(url) });
    await page.waitForFunction(() => (window as unknown as { __tessaryConsole?: unknown }).__tessaryConsole !== undefined, null, { timeout: 60_000 });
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
      await Promise.race([connected, new Promise((r) => setTimeout(r, 60_000))]);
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
    // The bridge may already be connected to the relay when the page first asks (a slow page on a
    // loaded machine): the first state seen is either one, and the last is connected.
    expect(['connecting', 'connected']).toContain(seen.states[0]);
    expect(seen.states).toContain('connected');
    expect(seen.account).toMatchObject({ required: false, name: null });
    // The relay knows no host by that code: the engine's own refusal, through the bridge.
    expect(seen.problem).toEqual({ kind: 'codeNotFound' });
  });
});

describe.skipIf(!existsSync(fixture))('a live session through the real console bridge', () => {
  const env = withBrowser();
  let bridge: Bridge | null = null;
  beforeAll(async () => {
    bridge = await Bridge.start(['--host']);
  }, 180_000);
  afterAll(async () => {
    await bridge?.stop();
  });

  it("shows the host's video, decoded by the page's worker, and its acknowledgements reach the host", async () => {
    const b = bridge!;
    const { page } = await openPage(env.browser, env.table, { consoleUrl: b.url, origin: ownOrigin(b.url) });
    await page.waitForFunction(() => (window as unknown as { __tessaryConsole?: unknown }).__tessaryConsole !== undefined, null, { timeout: 60_000 });
    const reply = await page.evaluate(async (host) => {
      const w = window as unknown as Record<string, any>;
      const c = w.__tessaryConsole.client;
      const log: unknown[][] = (w.__log = []);
      const canvas = document.createElement('canvas');
      canvas.id = 'session';
      canvas.style.display = 'block';
      document.body.prepend(canvas);
      const view = c.view(canvas, {
        size: (a: number, b: number) => log.push(['size', a, b]),
        recovered: () => log.push(['recovered']),
        undecodable: (codec: string) => log.push(['undecodable', codec]),
        cursor() {},
        stats() {},
      });
      await c.whenOpen();
      await new Promise<void>((resolve) => {
        const check = (s: { state: string }) => s.state === 'connected' && resolve();
        c.onServerStatus(check);
        check(c.status);
      });
      const settings = { fps: 30, bitrateKbps: 4000, maxShort: 1080, adaptive: true, codec: 'h264' };
      return c.connect(host.code, { resume: null, hostKey: null, pairing: host.pairing, settings, audio: false }, view, (e: { type: string }) => log.push(['event', e.type]), false);
    }, b.host!);
    expect(reply).toMatchObject({ sid: expect.any(Number) });

    await until(async () => (await pageLog(page)).some((e) => e[0] === 'size'), 60_000, 'the first picture');
    // The host paces its clip by the acknowledgements: all of it sent means they came back. A busy
    // machine decodes slowly, so the wait lasts while the count still rises.
    await whileRising(() => b.records(), 60, 20_000, 'the whole clip to be acknowledged');
    await page.waitForTimeout(300);
    const log = await pageLog(page);
    expect(log.filter((e) => e[0] === 'size')[0]).toEqual(['size', 320, 240]);
    expect(log.some((e) => e[0] === 'undecodable')).toBe(false);
    expect(log).toContainEqual(['event', 'hello']);

    // ffmpeg's test picture: many colours, not a blank canvas.
    const shot = decodePng(await page.locator('#session').screenshot());
    const colours = new Set<string>();
    for (let y = 4; y < shot.height; y += 16)
      for (let x = 4; x < shot.width; x += 16) colours.add(shot.pixel(x, y).map((v) => v >> 5).join());
    expect(colours.size).toBeGreaterThan(6);
    await page.close();
  }, 240_000);
});
