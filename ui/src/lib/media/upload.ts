// Uploads as the console worker sends them: the file read in blocks, cut into upload frames and
// paced by the progress the console reports. The page only starts, stops and shows them; a
// chunk's round trip (sent, passed on by the engine, reported) then never waits for the page's
// main thread, which also lays out and paints.

export const CHUNK = 262144;
// Chunks sent ahead of the reported progress (786,432 bytes).
export const AHEAD = 3;
// Chunks read from the file at once: each read of a File is a round trip to the browser process,
// slower than the bytes it brings. The next block is read while this one is sent.
export const READ_CHUNKS = 8;
// Upload frame: the byte 3, the session id and the file id (both 32-bit little-endian), the chunk.
export const FRAME_HEAD = 9;

/** What an upload reads: the page's `File` (sent to the worker as it is), or a fake in tests. */
export interface BlobLike {
  readonly size: number;
  slice(start: number, end: number): { arrayBuffer(): Promise<ArrayBuffer> };
}

export interface UploadEnv {
  /** Sends an upload frame on the console socket. */
  send(frame: ArrayBuffer): void;
  /** Every chunk of the file was sent: the page closes the file. */
  sent(ch: number, file: number): void;
  /** Reading the file failed: the upload ends there. */
  failed(ch: number, file: number, detail: string): void;
}

export function uploadFrame(sid: number, file: number, chunk: Uint8Array): ArrayBuffer {
  const buf = new ArrayBuffer(FRAME_HEAD + chunk.length);
  const dv = new DataView(buf);
  dv.setUint8(0, 3);
  dv.setUint32(1, sid >>> 0, true);
  dv.setUint32(5, file >>> 0, true);
  new Uint8Array(buf, FRAME_HEAD).set(chunk);
  return buf;
}

interface Upload {
  ch: number;
  sid: number;
  file: number;
  blob: BlobLike;
  sent: number;
  acked: number;
  /** Bytes read from `blockAt` on and not all sent yet. */
  block: Uint8Array;
  blockAt: number;
  /** The read of the block after `block`, started when `block` arrived. */
  next: { at: number; bytes: Promise<Uint8Array> } | null;
  pumping: boolean;
}

// The block of the file from `at`; a failed read is handled where the block is awaited.
function readBlock(blob: BlobLike, at: number): Promise<Uint8Array> {
  const bytes = Promise.resolve()
    .then(() => blob.slice(at, Math.min(at + READ_CHUNKS * CHUNK, blob.size)).arrayBuffer())
    .then((b) => new Uint8Array(b));
  // A block read ahead may never be awaited (the upload ended first).
  bytes.catch(() => {});
  return bytes;
}

const key = (ch: number, file: number) => `${ch}/${file}`;

export class Uploads {
  private readonly list = new Map<string, Upload>();

  constructor(private readonly env: UploadEnv) {}

  get size(): number {
    return this.list.size;
  }

  start(ch: number, sid: number, file: number, blob: BlobLike): void {
    const up: Upload = { ch, sid, file, blob, sent: 0, acked: 0, block: new Uint8Array(0), blockAt: 0, next: null, pumping: false };
    this.list.set(key(ch, file), up);
    void this.pump(up);
  }

  /** The console's report of the bytes passed on so far. */
  progress(ch: number, file: number, done: number): void {
    const up = this.list.get(key(ch, file));
    if (!up || !(done >= 0)) return;
    up.acked = done;
    void this.pump(up);
  }

  stop(ch: number, file: number): void {
    this.list.delete(key(ch, file));
  }

  /** The channel's session ended: its uploads go with it. */
  stopChannel(ch: number): void {
    for (const [k, up] of [...this.list]) if (up.ch === ch) this.list.delete(k);
  }

  private live(up: Upload): boolean {
    return this.list.get(key(up.ch, up.file)) === up;
  }

  private async pump(up: Upload): Promise<void> {
    if (up.pumping) return;
    up.pumping = true;
    try {
      while (up.sent < up.blob.size && up.sent - up.acked < AHEAD * CHUNK) {
        if (up.sent >= up.blockAt + up.block.length) {
          const next = up.next?.at === up.sent ? up.next.bytes : readBlock(up.blob, up.sent);
          up.next = null;
          up.block = await next;
          up.blockAt = up.sent;
          if (!this.live(up)) return;
          const after = up.blockAt + up.block.length;
          if (after < up.blob.size) up.next = { at: after, bytes: readBlock(up.blob, after) };
        }
        if (!this.live(up)) return;
        const end = Math.min(up.sent + CHUNK, up.blob.size);
        this.env.send(uploadFrame(up.sid, up.file, up.block.subarray(up.sent - up.blockAt, end - up.blockAt)));
        up.sent = end;
      }
      if (up.sent >= up.blob.size && this.live(up)) {
        this.list.delete(key(up.ch, up.file));
        this.env.sent(up.ch, up.file);
      }
    } catch (e) {
      if (!this.live(up)) return;
      this.list.delete(key(up.ch, up.file));
      this.env.failed(up.ch, up.file, e instanceof Error ? e.message : String(e));
    } finally {
      up.pumping = false;
    }
  }
}
