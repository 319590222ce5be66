import { describe, expect, it, vi } from 'vitest';
import { AHEAD, CHUNK, FileTransfers, PROGRESS_VIEW_MS, READ_CHUNKS, formatSize, type FileHost, type FileLike } from './files';

const settle = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

// Bytes that differ from one chunk to the next, so a chunk sent from the wrong place shows.
function memFile(name: string, size: number): FileLike {
  const bytes = new Uint8Array(size).map((_, i) => (i + (i >>> 18)) & 0xff);
  return { name, size, slice: (a, b) => ({ arrayBuffer: async () => bytes.slice(a, b).buffer }) };
}

function setup(sid: number | null = 4) {
  const commands: Record<string, unknown>[] = [];
  const chunks: { file: number; bytes: Uint8Array }[] = [];
  const saved: { name: string; parts: Uint8Array[] }[] = [];
  const host: FileHost = {
    sid: () => sid,
    command: (m) => commands.push(m),
    fileChunk: (_s, file, bytes) => chunks.push({ file, bytes }),
    changed: vi.fn(),
    save: (name, parts) => saved.push({ name, parts }),
  };
  const ft = new FileTransfers(host);
  ft.supported = true;
  return { ft, commands, chunks, saved, host };
}

describe('file transfers', () => {
  it("shows the bridge's refusal of a name or path too long for the host instead of waiting", async () => {
    const refused = { kind: 'failed', detail: 'the path is too long' };
    const host: FileHost = {
      sid: () => 4,
      command: (m) => (m.cmd === 'fileClose' ? Promise.resolve(null) : Promise.reject(m.cmd === 'fileOpen' ? { kind: 'failed', detail: 'the file name is too long' } : refused)),
      fileChunk: vi.fn(),
      changed: vi.fn(),
    };
    const ft = new FileTransfers(host);
    ft.supported = true;
    ft.upload([memFile('n'.repeat(4000), 10)]);
    ft.download({ name: 'a', path: '/' + 'p'.repeat(5000), dir: false, size: 1, modified: null });
    ft.listDir('/' + 'p'.repeat(5000));
    await settle();
    expect(ft.transfers.map((t) => [t.dir, t.state, t.detail])).toEqual([
      ['down', 'failed', 'the path is too long'],
      ['up', 'failed', 'the file name is too long'],
    ]);
    expect(ft.listingBusy).toBe(false);
    expect(ft.listing?.error).toBe('the path is too long');
    // Other failures (a console gone) change nothing here: the session's own end reports them.
    const quiet = new FileTransfers({ ...host, command: () => Promise.reject(new Error('console lost')) });
    quiet.supported = true;
    quiet.listDir(null);
    await settle();
    expect(quiet.listingBusy).toBe(true);
  });

  it('sends a window of chunks ahead of the progress and the rest after it, reading the file in blocks', async () => {
    const { ft, chunks, commands } = setup();
    const size = (AHEAD + 1) * CHUNK + 213_568;
    const file = memFile('a.bin', size);
    const reads = vi.spyOn(file, 'slice');
    ft.upload([file]);
    await settle();
    expect(chunks.map((c) => c.bytes.length)).toEqual(Array(AHEAD).fill(CHUNK));
    expect(commands.map((c) => c.cmd)).toEqual(['fileOpen']);
    ft.onEvent({ type: 'fileProgress', id: 1, done: 2 * CHUNK });
    await settle();
    expect(chunks.map((c) => c.bytes.length)).toEqual([...Array(AHEAD + 1).fill(CHUNK), 213_568]);
    expect(commands.at(-1)).toEqual({ cmd: 'fileClose', sid: 4, file: 1 });
    const whole = new Uint8Array(await file.slice(0, size).arrayBuffer());
    const misplaced = chunks.findIndex((c, i) => c.bytes.some((b, k) => b !== whole[i * CHUNK + k]));
    expect(misplaced).toBe(-1);
    expect(reads).toHaveBeenCalledTimes(Math.ceil((AHEAD + 2) / READ_CHUNKS) + 1);
  });

  it('reads the next block while this one is sent; a failed read ahead fails the upload where it is reached', async () => {
    const { ft, chunks } = setup();
    const block = READ_CHUNKS * CHUNK;
    const good = memFile('good', 2 * block + 10);
    const file: FileLike = {
      name: 'a.bin',
      size: good.size,
      slice: vi.fn((a: number, b: number) => (a < block ? good.slice(a, b) : { arrayBuffer: () => Promise.reject(new Error('the file changed')) })),
    };
    ft.upload([file]);
    await settle();
    expect(vi.mocked(file.slice).mock.calls).toEqual([[0, block], [block, 2 * block]]);
    for (let done = CHUNK; ft.transfers[0].state === 'active' && done <= block; done += CHUNK) {
      ft.onEvent({ type: 'fileProgress', id: 1, done });
      await settle();
    }
    expect(chunks).toHaveLength(READ_CHUNKS);
    expect(ft.transfers[0]).toMatchObject({ state: 'failed', detail: 'the file changed' });
  });

  it('tells the progress views at most once per interval and the session never, an end to both at once', async () => {
    vi.useFakeTimers();
    try {
      const { ft, chunks, host } = setup();
      const panel = vi.fn();
      ft.subscribe(panel);
      ft.upload([memFile('a.bin', 6 * CHUNK)]);
      await settle();
      const changed = vi.mocked(host.changed);
      expect([changed.mock.calls.length, panel.mock.calls.length]).toEqual([1, 1]);
      const seen = ft.getVersion();
      for (const k of [1, 2, 3]) ft.onEvent({ type: 'fileProgress', id: 1, done: k * CHUNK });
      await settle();
      // The pump doesn't wait for the views.
      expect(chunks).toHaveLength(6);
      expect(ft.transfers[0].done).toBe(3 * CHUNK);
      expect(panel).toHaveBeenCalledTimes(1);
      vi.advanceTimersByTime(PROGRESS_VIEW_MS);
      expect([changed.mock.calls.length, panel.mock.calls.length]).toEqual([1, 2]);
      expect(ft.getVersion()).toBeGreaterThan(seen);
      ft.onEvent({ type: 'fileProgress', id: 1, done: 6 * CHUNK });
      ft.onEvent({ type: 'fileResult', id: 1, state: 'saved', path: '/home/u/a.bin', detail: null });
      expect([changed.mock.calls.length, panel.mock.calls.length]).toEqual([2, 3]);
      vi.advanceTimersByTime(PROGRESS_VIEW_MS);
      expect([changed.mock.calls.length, panel.mock.calls.length]).toEqual([2, 3]);
    } finally {
      vi.useRealTimers();
    }
  });

  it('the same file chosen twice makes two uploads; an empty file closes at once', async () => {
    const { ft, commands } = setup();
    const f = memFile('same.txt', 10);
    ft.upload([f, f, memFile('empty', 0)]);
    await settle();
    expect(ft.transfers.map((t) => t.id)).toEqual([3, 2, 1]);
    expect(commands.filter((c) => c.cmd === 'fileOpen').map((c) => c.file)).toEqual([1, 2, 3]);
    expect(commands.filter((c) => c.cmd === 'fileClose').map((c) => c.file).sort()).toEqual([1, 2, 3]);
  });

  it('does nothing while the session is not live', () => {
    const { ft, commands } = setup(null);
    ft.upload([memFile('a', 1)]);
    ft.listDir(null);
    ft.download({ name: 'x', path: '/x', dir: false, size: 1, modified: null });
    expect([ft.transfers, commands]).toEqual([[], []]);
  });

  it('a cancel finishes at once and a late fileResult changes nothing', () => {
    const { ft, commands } = setup();
    ft.download({ name: 'report.pdf', path: '/home/u/report.pdf', dir: false, size: 100, modified: null });
    ft.cancel(1);
    ft.onEvent({ type: 'fileResult', id: 1, state: 'saved', path: '/tmp/report.pdf', detail: null });
    expect(ft.transfers[0]).toMatchObject({ state: 'cancelled', path: null });
    expect(commands.map((c) => c.cmd)).toEqual(['download', 'fileCancel']);
  });

  it('a download in chunks is saved as one file under the host name; a bad chunk fails with a detail', () => {
    const { ft, saved } = setup();
    ft.download({ name: 'a', path: '/a', dir: false, size: 0, modified: null });
    ft.onEvent({ type: 'fileIncoming', id: 1, name: '../evil name.txt', size: 6 });
    ft.onEvent({ type: 'fileChunk', id: 1, data: btoa('abc') });
    ft.onEvent({ type: 'fileChunk', id: 1, data: btoa('def') });
    ft.onEvent({ type: 'fileResult', id: 1, state: 'saved', path: null, detail: null });
    expect(saved.map((s) => [s.name, new TextDecoder().decode(new Uint8Array(s.parts.flatMap((p) => [...p])))])).toEqual([['../evil name.txt', 'abcdef']]);
    expect(ft.transfers[0]).toMatchObject({ state: 'saved', done: 6 });
    ft.download({ name: 'b', path: '/b', dir: false, size: 0, modified: null });
    ft.onEvent({ type: 'fileChunk', id: 2, data: 'not base64!' });
    expect(ft.transfers[0]).toMatchObject({ id: 2, state: 'failed', detail: 'the chunk is not base64' });
  });

  it('a download fails, and is cancelled at the host, as soon as it passes the size the host announced', () => {
    const { ft, saved, commands } = setup();
    ft.download({ name: 'a', path: '/a', dir: false, size: 100, modified: null });
    ft.onEvent({ type: 'fileIncoming', id: 1, name: 'a', size: 4 });
    ft.onEvent({ type: 'fileChunk', id: 1, data: btoa('abcd') });
    expect(ft.transfers[0]).toMatchObject({ state: 'active', done: 4 });
    ft.onEvent({ type: 'fileChunk', id: 1, data: btoa('e') });
    expect(ft.transfers[0]).toMatchObject({ state: 'failed', detail: 'the host sent more than the file size it announced' });
    expect(commands.at(-1)).toEqual({ cmd: 'fileCancel', sid: 4, file: 1 });
    ft.onEvent({ type: 'fileResult', id: 1, state: 'saved', path: null, detail: null });
    expect(saved).toEqual([]);
    expect(ft.transfers[0].state).toBe('failed');
  });

  it('a saved result without pieces only records the path; the end of the session fails the rest', () => {
    const { ft, saved } = setup();
    ft.download({ name: 'a', path: '/a', dir: false, size: 5, modified: null });
    ft.download({ name: 'b', path: '/b', dir: false, size: 5, modified: null });
    ft.onEvent({ type: 'fileResult', id: 1, state: 'saved', path: '/home/tech/Downloads/a', detail: null });
    ft.onEvent({ type: 'dirList', listing: { path: '/', entries: [{ name: 'x', path: '/x', dir: true }] } });
    expect(ft.listing?.entries).toHaveLength(1);
    ft.sessionLost();
    expect(saved).toEqual([]);
    expect(ft.transfers.map((t) => [t.state, t.path, t.detail])).toEqual([
      ['failed', null, 'session ended'],
      ['saved', '/home/tech/Downloads/a', null],
    ]);
    expect(ft.listing).toBeNull();
  });

  it.each([
    [0, 'en', '0 B'],
    [1024, 'en', '1 KB'],
    [1_572_864, 'en', '1.5 MB'],
    [1_572_864, 'pt-BR', '1,5 MB'],
    [1023, 'pt-BR', '1.023 B'],
    [5 * 1024 ** 5, 'en', '5,120 TB'],
  ])('formatSize(%i, %s) = %s', (n, locale, text) => expect(formatSize(n, locale)).toBe(text));
});
