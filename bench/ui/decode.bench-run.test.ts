// Decode-to-paint of the console worker against a plain page that decodes and draws on its
// main thread, over the same 20 s of 1080p60 H.264 from a scripted console on loopback.
// Run after a build: cd ui && npx vitest run --root .. --dir ../bench/ui   (not part of scripts/test)
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { expect, it } from 'vitest';
import { HEADER_LEN, writeHeader } from '../../ui/src/lib/media/record';
import { ScriptedConsole, type Step } from '../../ui/tests/console/scripted-console';
import { h264Units } from '../../ui/tests/fixtures/media';
import { openPage, until, withBrowser } from '../../ui/tests/browser/harness';
import { startSession } from '../../ui/tests/browser/session';

const here = import.meta.dirname;
const FPS = 60;
const env = withBrowser();

function stream(): Uint8Array {
  const script = join(here, 'make-screen.sh');
  const tag = createHash('sha256').update(readFileSync(script)).digest('hex').slice(0, 12);
  const file = join(tmpdir(), `tessary-bench-screen-${tag}.264`);
  if (!existsSync(file)) execFileSync('bash', [script, file], { stdio: 'inherit', timeout: 600_000 });
  return new Uint8Array(readFileSync(file));
}

function steps(): Step[] {
  return h264Units(stream()).map((au, i) => {
    const rec = new Uint8Array(HEADER_LEN + au.data.length);
    writeHeader(rec, { kind: 1, flags: au.key ? 1 : 0, seq: i + 1, width: 1920, height: 1080, timeUs: Math.round((i * 1e6) / FPS) });
    rec.set(au.data, HEADER_LEN);
    return { at: 500 + (i * 1000) / FPS, bin: rec };
  });
}

async function mainThreadSeconds(page: Page, run: () => Promise<void>): Promise<number> {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const read = async () => {
    const { metrics } = await cdp.send('Performance.getMetrics');
    return metrics.find((m) => m.name === 'TaskDuration')!.value;
  };
  const before = await read();
  await run();
  return (await read()) - before;
}

const pct = (xs: number[], p: number) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(s.length * p))];
};

it('decode-to-paint: console worker against the main-thread reference', async () => {
  const st = steps();
  const duration = st[st.length - 1].at + 1000;

  // Ours: the built console page, its worker decoding and drawing.
  const ours = await ScriptedConsole.start({ stream: st, sid: 1 });
  const { page } = await openPage(env.browser, env.table, { consoleUrl: ours.url });
  await page.waitForFunction(() => (window as unknown as Record<string, unknown>).__tessaryConsole !== undefined);
  await page.evaluate(() => {
    const w = window as unknown as Record<string, any>;
    const worker: Worker = w.__tessaryConsole.client.env.worker;
    worker.addEventListener('message', (e: MessageEvent) => {
      if (e.data?.t === 'trace') w.__trace = e.data.samples;
    });
    worker.postMessage({ t: 'trace', on: true });
  });
  let oursMain = 0;
  oursMain = await mainThreadSeconds(page, async () => {
    await startSession(page);
    await page.waitForTimeout(duration);
  });
  await page.evaluate(() => (window as unknown as Record<string, any>).__tessaryConsole.client.env.worker.postMessage({ t: 'trace', on: false }));
  await until(async () => (await page.evaluate(() => (window as unknown as Record<string, any>).__trace !== undefined)), 5000, 'the trace');
  const trace: number[][] = await page.evaluate(() => (window as unknown as Record<string, any>).__trace);
  const acks = ours.binaries().filter((b) => b.bin![0] === 1);
  const ackSpan = (acks[acks.length - 1].at - acks[0].at) / 1000;
  await page.close();
  await ours.stop();

  // Reference: a plain page, same records, decoded and drawn on its main thread.
  const ref = await ScriptedConsole.start({ stream: st, sid: 1 });
  const context = await env.browser.newContext({ viewport: { width: 800, height: 600 } });
  await context.grantPermissions(['local-network-access']).catch(() => {});
  const rpage = await context.newPage();
  await rpage.route(`${env.table.origin}/**`, (route) => {
    const path = new URL(route.request().url()).pathname;
    const file = path.endsWith('.js') ? 'reference.js' : 'reference.html';
    return route.fulfill({ status: 200, contentType: file.endsWith('.js') ? 'text/javascript' : 'text/html', body: readFileSync(join(here, file)) });
  });
  await rpage.goto(`${env.table.origin}/reference.html`);
  const refMain = await mainThreadSeconds(rpage, async () => {
    await rpage.evaluate((url) => (window as unknown as Record<string, any>).__start(url), ref.url);
    await rpage.waitForTimeout(duration);
  });
  const refSamples: number[][] = await rpage.evaluate(() => (window as unknown as Record<string, any>).__samples);
  await context.close();
  await ref.stop();

  const ourLat = trace.map(([, a, d]) => d - a);
  const refLat = refSamples.map(([, a, d]) => d - a);
  const tableBytes = [...env.table.files.values()].reduce((n, f) => n + f.body.length, 0);
  const manifest = JSON.parse(readFileSync(process.env.TESSARY_UI_MANIFEST ?? join(here, '../../build/ui/assets.json'), 'utf8')) as { files: { brotli: string }[] };
  const compressed = manifest.files.reduce((n, f) => n + Buffer.from(f.brotli, 'base64').length, 0);
  const report = {
    frames: st.length,
    ours: { p50: pct(ourLat, 0.5), p95: pct(ourLat, 0.95), drawn: ourLat.length, dropped: st.length - ourLat.length, mainThreadMs: oursMain * 1000 },
    reference: { p50: pct(refLat, 0.5), p95: pct(refLat, 0.95), drawn: refLat.length, dropped: st.length - refLat.length, mainThreadMs: refMain * 1000 },
    acksPerSecond: acks.length / ackSpan,
    table: { files: env.table.files.size, bytes: tableBytes, brotliBytes: compressed },
  };
  console.log(JSON.stringify(report, null, 1));
  console.log(`p50 ratio ${(report.ours.p50 / report.reference.p50).toFixed(2)} (goal <= 1.25); main-thread ratio ${(report.ours.mainThreadMs / report.reference.mainThreadMs).toFixed(3)} (goal <= 0.10)`);
  expect(ourLat.length).toBeGreaterThan(0);
  expect(refLat.length).toBeGreaterThan(0);
}, 600_000);
