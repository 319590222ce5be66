// Outside text reaches the page as text only: nothing in the front end may write markup from a string.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { expect, it } from 'vitest';

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    return statSync(p).isDirectory() ? files(p) : /\.(tsx?|html)$/.test(n) ? [p] : [];
  });
}

it('no source writes markup from a string', () => {
  const root = join(__dirname, '..', '..');
  const banned = ['inner' + 'HTML', 'outer' + 'HTML', 'dangerously' + 'SetInnerHTML', 'insertAdjacent' + 'HTML', 'document.' + 'write'];
  const hits = [...files(join(root, 'src')), ...files(join(root, 'tests')), join(root, 'index.html')].flatMap((p) =>
    banned.filter((b) => readFileSync(p, 'utf8').includes(b)).map((b) => `${p}: ${b}`),
  );
  expect(hits).toEqual([]);
});
