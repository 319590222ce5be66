// Screenshots compared with committed goldens; UPDATE_GOLDEN=1 rewrites them, a failure writes
// its diff beside the test run's temporary files.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import pixelmatch from 'pixelmatch';
import { PNG } from 'pngjs';

const GOLDEN = join(import.meta.dirname, 'golden');
/** Share of pixels allowed to differ, for anti-aliasing noise between runs. */
const TOLERANCE = 0.002;

export async function compareShot(page: Page, name: string): Promise<void> {
  const shot = PNG.sync.read(await page.screenshot({ animations: 'disabled', caret: 'hide' }));
  const path = join(GOLDEN, `${name}.png`);
  if (process.env.UPDATE_GOLDEN === '1' || !existsSync(path)) {
    if (process.env.UPDATE_GOLDEN !== '1') throw new Error(`no golden ${name}.png: run with UPDATE_GOLDEN=1`);
    mkdirSync(GOLDEN, { recursive: true });
    writeFileSync(path, PNG.sync.write(shot, { colorType: 2, deflateLevel: 9, filterType: -1 }));
    return;
  }
  const want = PNG.sync.read(readFileSync(path));
  if (want.width !== shot.width || want.height !== shot.height) throw new Error(`${name}: ${shot.width}×${shot.height}, golden ${want.width}×${want.height}`);
  const diff = new PNG({ width: want.width, height: want.height });
  const bad = pixelmatch(want.data, shot.data, diff.data, want.width, want.height, { threshold: 0.1 });
  if (bad > TOLERANCE * want.width * want.height) {
    const dir = join(tmpdir(), 'tessary-shots');
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, `${name}.diff.png`), PNG.sync.write(diff));
    writeFileSync(join(dir, `${name}.png`), PNG.sync.write(shot));
    throw new Error(`${name}: ${bad} pixels differ; see ${dir}`);
  }
}

export interface DomReport {
  rawKeys: string[];
  placeholders: string[];
  clipped: string[];
  text: string;
}

/** What a screen shows that it shouldn't: raw keys, unfilled placeholders, text cut off outside `ellipsis`. */
export function domReport(page: Page, keys: string[]): Promise<DomReport> {
  return page.evaluate((keys) => {
    const known = new Set(keys);
    const texts: string[] = [];
    const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) texts.push(n.textContent ?? '');
    const attrs = [...document.querySelectorAll('[title],[placeholder],[aria-label]')].flatMap((e) =>
      ['title', 'placeholder', 'aria-label'].map((a) => e.getAttribute(a) ?? ''),
    );
    const all = [...texts, ...attrs];
    const clipped: string[] = [];
    for (const el of document.querySelectorAll<HTMLElement>('body *')) {
      if (el.closest('.ellipsis, .tab-title, .path, svg')) continue;
      const own = [...el.childNodes].some((c) => c.nodeType === Node.TEXT_NODE && (c.textContent ?? '').trim());
      if (!own) continue;
      const cs = getComputedStyle(el);
      if (cs.overflow === 'visible' && cs.overflowX === 'visible') continue;
      if (el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1) clipped.push(`${el.className}: ${el.textContent?.slice(0, 40)}`);
    }
    return {
      rawKeys: all.map((t) => t.trim()).filter((t) => known.has(t)),
      placeholders: all.filter((t) => /\{\w+\}/.test(t)),
      clipped,
      text: texts.join('|'),
    };
  }, keys);
}
