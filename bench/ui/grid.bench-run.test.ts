// Main-thread time per second of the console page with nine live 720p30 sessions in the grid,
// against one live session in its own tab, in the same run; and the time from page load to the
// first drawn connect form.
// Run after a build: cd ui && npx vitest run --root .. --dir ../bench/ui grid   (not part of scripts/test)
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
import { openPage, withBrowser } from '../../ui/tests/browser/harness';

const here = import.meta.dirname;
const FPS = 30;
const SETTLE_MS = 2000;
const MEASURE_MS = 8000;
const env = withBrowser();

function steps(): Step[] {
  const script = join(here, 'make-720p.sh');
  const tag = createHash('sha256').update(readFileSync(script)).digest('hex').slice(0, 12);
  const file = join(tmpdir(), `tessary-bench-720p-${tag}.264`);
  if (!existsSync(file)) execFileSync('bash', [script, file], { stdio: 'inherit', timeout: 600_000 });
  const hello = { type: 'hello', hostname: 'bench', os: 'Debian GNU/Linux 12', platform: 'linux', displays: [{ width: 1280, height: 720, primary: true }], current: 0, codecs: ['h264'], actions: [], files: false };
  // The 12 s clip twice over (it starts with a key frame), so that pictures still arrive at
  // the end of the measured window however long the nine sessions took to open.
  const clip = h264Units(new Uint8Array(readFileSync(file)));
  const units = [...clip, ...clip];
  return [
    { at: 0, text: JSON.stringify({ type: 'event', ch: '$CH', event: hello }) },
    ...units.map((au, i) => {
      const rec = new Uint8Array(HEADER_LEN + au.data.length);
      writeHeader(rec, { kind: 1, flags: au.key ? 1 : 0, seq: i + 1, width: 1280, height: 720, timeUs: Math.round((i * 1e6) / FPS) });
      rec.set(au.data, HEADER_LEN);
      return { at: 100 + (i * 1000) / FPS, bin: rec };
    }),
  ];
}

async function taskSeconds(page: Page): Promise<() => Promise<number>> {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const read = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration')!.value;
  const before = await read();
  return async () => (await read()) - before;
}

/**
 * Opens `n` sessions through the console's own session manager and shows the grid or the first
 * tab. The form time is the page's own clock at the first animation frame after the code boxes
 * exist, so the harness's polling doesn't add to it.
 */
async function run(n: number, view: 'grid' | 'tab'): Promise<{ mainMsPerS: number; formMs: number }> {
  const c = await ScriptedConsole.start({ stream: steps() });
  const { page } = await openPage(env.browser, env.table, { consoleUrl: c.url });
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.addInitScript(() => {
    const w = window as unknown as { __formDrawn?: number };
    const seen = new MutationObserver(() => {
      if (!document.querySelector('.code-box')) return;
      seen.disconnect();
      requestAnimationFrame(() => (w.__formDrawn = performance.now()));
    });
    seen.observe(document, { childList: true, subtree: true });
  });
  await page.reload();
  await page.waitForFunction(() => (window as unknown as { __formDrawn?: number }).__formDrawn !== undefined, null, { timeout: 15_000 });
  const formMs = await page.evaluate(() => (window as unknown as { __formDrawn: number }).__formDrawn);
  await page.locator('.server-ind.connected').waitFor({ timeout: 15_000 });
  await page.evaluate(async (n) => {
    const T = (window as unknown as Record<string, any>).__tessaryConsole;
    for (let i = 0; i < n; i++) await T.openSession(String(100001 + i), T.presetSettings('balanced', 'h264'));
  }, n);
  await page.evaluate((view) => {
    const T = (window as unknown as Record<string, any>).__tessaryConsole;
    T.store.setView(view === 'grid' ? 'grid' : T.store.get().sessions[0].id);
  }, view);
  await page.waitForTimeout(SETTLE_MS);
  const taken = await taskSeconds(page);
  await page.waitForTimeout(MEASURE_MS);
  const mainMsPerS = ((await taken()) * 1000) / (MEASURE_MS / 1000);
  await page.context().close();
  await c.stop();
  return { mainMsPerS, formMs };
}

const median = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// Rounds alternate the two cases, so a change in the machine's load falls on both; the figures
// are medians over the rounds, and each round's own ratio is kept to show the spread.
const ROUNDS = Number(process.env.ROUNDS ?? 5);

it('nine live 720p30 sessions in the grid against one in its tab', async () => {
  const rounds: { one: number; nine: number; ratio: number }[] = [];
  const forms: number[] = [];
  for (let r = 0; r < ROUNDS; r++) {
    const one = await run(1, 'tab');
    const nine = await run(9, 'grid');
    rounds.push({ one: one.mainMsPerS, nine: nine.mainMsPerS, ratio: nine.mainMsPerS / one.mainMsPerS });
    forms.push(one.formMs, nine.formMs);
  }
  const one = median(rounds.map((x) => x.one));
  const nine = median(rounds.map((x) => x.nine));
  console.log(JSON.stringify({ rounds, forms }, null, 1));
  console.log(
    `main thread: one in its tab ${one.toFixed(0)} ms/s, nine in the grid ${nine.toFixed(0)} ms/s (medians of ${ROUNDS} rounds); ` +
      `ratio ${(nine / one).toFixed(2)} (goal <= 3), per round ${rounds.map((x) => x.ratio.toFixed(2)).join(' ')}; ` +
      `page load to first drawn form: median ${median(forms).toFixed(0)} ms, range ${Math.min(...forms).toFixed(0)}-${Math.max(...forms).toFixed(0)} ms over ${forms.length} loads`,
  );
  expect(one).toBeGreaterThan(0);
}, 3_600_000);
