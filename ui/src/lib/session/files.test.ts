import { describe, expect, it, vi } from 'vitest';
import { FileTransfers, PROGRESS_VIEW_MS, formatSize, type FileHost, type FileLike } from './files';

const CHUNK = 262144;

const memFile = (name: string, size: number): FileLike => ({ name, size });

function setup(sid: number | null = 4) {
  const commands: Record<string, unknown>[] = [];
  const uploads: { sid: number; file: number; blob: FileLike; stopped: boolean }[] = [];
  const saved: { name: string; parts: Uint8Array[] }[] = [];
  const host: FileHost = {
    sid: () => sid,
    command: (m) => commands.push(m),
    upload: (sid, file, blob) => uploads.push({ sid, file, blob, stopped: false }),
    stopUpload: (sid, file) => uploads.filter((u) => u.sid === sid && u.file === file).forEach((u) => (u.stopped = true)),
    changed: vi.fn(),
    save: (name, parts) => saved.push({ name, parts }),
  };
  const ft = new FileTransfers(host);
  ft.supported = true;
  return { ft, commands, uploads, saved, host };
}

describe('file transfers', () => {
  it('hands each file to the worker after opening it, closes it once sent, fails it with the worker', () => {
    const { ft, commands, uploads } = setup();
    const [a, b] = [memFile('a.bin', 5 * CHUNK), memFile('b.bin', 10)];
    ft.upload([a, b]);
    expect(commands).toEqual([
      { cmd: 'fileOpen', sid: 4, file: 1, name: 'a.bin', size: 5 * CHUNK },
      { cmd: 'fileOpen', sid: 4, file: 2, name: 'b.bin', size: 10 },
    ]);
    expect(uploads.map((u) => [u.sid, u.file, u.blob])).toEqual([[4, 1, a], [4, 2, b]]);
    ft.onEvent({ type: 'fileProgress', id: 1, done: 2 * CHUNK });
    ft.onEvent({ type: 'uploadSent', id: 1 });
    ft.onEvent({ type: 'uploadSent', id: 1 });
    ft.onEvent({ type: 'uploadFailed', id: 2, detail: 'the file changed' });
    expect(commands.slice(2)).toEqual([{ cmd: 'fileClose', sid: 4, file: 1 }]);
    expect(ft.transfers.map((t) => [t.id, t.state, t.done, t.detail])).toEqual([
      [2, 'failed', 0, 'the file changed'],
      [1, 'active', 2 * CHUNK, null],
    ]);
    ft.onEvent({ type: 'fileResult', id: 1, state: 'saved', path: '/home/u/a.bin', detail: null });
    expect(ft.transfers[1]).toMatchObject({ state: 'saved', done: 5 * CHUNK });
  });

  it('a cancelled upload, or one the host ends, is stopped in the worker', () => {
    const { ft, commands, uploads } = setup();
    ft.upload([memFile('a', 3 * CHUNK), memFile('b', 3 * CHUNK)]);
    ft.cancel(1);
    ft.onEvent({ type: 'fileResult', id: 2, state: 'failed', path: null, detail: 'disk full' });
    expect(uploads.map((u) => u.stopped)).toEqual([true, true]);
    expect(commands.map((c) => c.cmd)).toEqual(['fileOpen', 'fileOpen', 'fileCancel']);
  });

  it('tells the progress views at most once per interval and the session never, an end to both at once', () => {
    vi.useFakeTimers();
    try {
      const { ft, host } = setup();
      const panel = vi.fn();
      ft.subscribe(panel);
      ft.upload([memFile('a.bin', 6 * CHUNK)]);
      const changed = vi.mocked(host.changed);
      expect([changed.mock.calls.length, panel.mock.calls.length]).toEqual([1, 1]);
      const seen = ft.getVersion();
      for (const k of [1, 2, 3]) ft.onEvent({ type: 'fileProgress', id: 1, done: k * CHUNK });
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

  it('the same file chosen twice makes two uploads', () => {
    const { ft, commands, uploads } = setup();
    const f = memFile('same.txt', 10);
    ft.upload([f, f]);
    expect(ft.transfers.map((t) => t.id)).toEqual([2, 1]);
    expect(commands.filter((c) => c.cmd === 'fileOpen').map((c) => c.file)).toEqual([1, 2]);
    expect(uploads.map((u) => u.file)).toEqual([1, 2]);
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
