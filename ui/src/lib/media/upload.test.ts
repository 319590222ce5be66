import { describe, expect, it, vi } from 'vitest';
import { AHEAD, CHUNK, FRAME_HEAD, READ_CHUNKS, Uploads, type BlobLike } from './upload';

const settle = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

// Bytes that differ from one chunk to the next, so a chunk sent from the wrong place shows.
function memBlob(size: number): BlobLike & { bytes: Uint8Array } {
  const bytes = new Uint8Array(size).map((_, i) => (i + (i >>> 18)) & 0xff);
  return { size, bytes, slice: (a, b) => ({ arrayBuffer: async () => bytes.slice(a, b).buffer }) };
}

function setup() {
  const frames: Uint8Array[] = [];
  const ends: string[] = [];
  const up = new Uploads({
    send: (f) => frames.push(new Uint8Array(f)),
    sent: (ch, file) => ends.push(`sent ${ch}/${file}`),
    failed: (ch, file, detail) => ends.push(`failed ${ch}/${file}: ${detail}`),
  });
  const chunks = () => frames.map((f) => f.subarray(FRAME_HEAD));
  return { up, frames, ends, chunks };
}

describe('uploads in the worker', () => {
  it('sends a window of chunks ahead of the progress and the rest after it, reading the file in blocks', async () => {
    const { up, frames, ends, chunks } = setup();
    const size = (AHEAD + 1) * CHUNK + 213_568;
    const blob = memBlob(size);
    const reads = vi.spyOn(blob, 'slice');
    up.start(2, 0x01020304, 7, blob);
    await settle();
    expect(chunks().map((c) => c.length)).toEqual(Array(AHEAD).fill(CHUNK));
    expect([...frames[0].subarray(0, FRAME_HEAD)]).toEqual([3, 4, 3, 2, 1, 7, 0, 0, 0]);
    expect(ends).toEqual([]);
    up.progress(2, 7, 2 * CHUNK);
    await settle();
    expect(chunks().map((c) => c.length)).toEqual([...Array(AHEAD + 1).fill(CHUNK), 213_568]);
    expect(ends).toEqual(['sent 2/7']);
    const misplaced = chunks().findIndex((c, i) => c.some((b, k) => b !== blob.bytes[i * CHUNK + k]));
    expect(misplaced).toBe(-1);
    expect(reads).toHaveBeenCalledTimes(Math.ceil((AHEAD + 2) / READ_CHUNKS));
    expect(up.size).toBe(0);
  });

  it('reads the next block while this one is sent; a failed read ahead fails the upload where it is reached', async () => {
    const { up, ends, chunks } = setup();
    const block = READ_CHUNKS * CHUNK;
    const good = memBlob(2 * block + 10);
    const blob: BlobLike = {
      size: good.size,
      slice: vi.fn((a: number, b: number) => (a < block ? good.slice(a, b) : { arrayBuffer: () => Promise.reject(new Error('the file changed')) })),
    };
    up.start(1, 4, 1, blob);
    await settle();
    expect(vi.mocked(blob.slice).mock.calls).toEqual([[0, block], [block, 2 * block]]);
    for (let done = CHUNK; ends.length === 0 && done <= block; done += CHUNK) {
      up.progress(1, 1, done);
      await settle();
    }
    expect(chunks()).toHaveLength(READ_CHUNKS);
    expect(ends).toEqual(['failed 1/1: the file changed']);
  });

  it('an empty file is sent at once; a stopped upload or channel sends nothing more; junk progress is ignored', async () => {
    const { up, frames, ends } = setup();
    up.start(1, 4, 1, memBlob(0));
    up.start(1, 4, 2, memBlob(10 * CHUNK));
    up.start(3, 5, 2, memBlob(10 * CHUNK));
    await settle();
    expect(ends).toEqual(['sent 1/1']);
    expect(frames).toHaveLength(2 * AHEAD);
    up.progress(1, 2, NaN);
    up.progress(1, 9, 5 * CHUNK);
    up.stop(1, 2);
    up.progress(1, 2, 5 * CHUNK);
    up.stopChannel(3);
    up.progress(3, 2, 5 * CHUNK);
    await settle();
    expect([frames.length, ends.length, up.size]).toEqual([2 * AHEAD, 1, 0]);
  });
});
