// One session's file transfers: uploads paced by the progress the console reports, downloads
// and folder listings answered by session events.

export const CHUNK = 262144;
// Chunks sent ahead of the reported progress (786,432 bytes). Each report makes a round trip
// through the page, its worker, the console bridge and the engine, so this window and that round
// trip bound an upload's speed through the page.
export const AHEAD = 3;
// Chunks read from the file at once: each read of a page's File is a round trip to the browser
// process, slower than the bytes it brings. The next block is read while this one is sent.
export const READ_CHUNKS = 8;
export const LINK_RELEASE_MS = 60000;
// Progress reaches the file panel at most this often. A report comes for every chunk (hundreds a
// second), and each re-render cost more of the page than the transfer.
export const PROGRESS_VIEW_MS = 100;

export interface Transfer {
  id: number;
  dir: 'up' | 'down';
  name: string;
  size: number;
  done: number;
  state: string;
  path: string | null;
  detail: string | null;
}

export interface DirEntry {
  name: string;
  path: string;
  dir: boolean;
  size: number;
  modified: unknown;
}

export interface Listing {
  path: string | null;
  parent: string | null;
  entries: DirEntry[];
  places: DirEntry[];
  error: string | null;
  truncated: boolean;
}

/** What an upload reads: the page's `File`, or anything with a size and a slice. */
export interface FileLike {
  name: string;
  size: number;
  slice(start: number, end: number): { arrayBuffer(): Promise<ArrayBuffer> };
}

export interface FileHost {
  sid(): number | null;
  /** Sends a command; the promise, when there is one, fails with the bridge's refusal. */
  command(msg: Record<string, unknown> & { cmd: string }): unknown;
  fileChunk(sid: number, file: number, bytes: Uint8Array): void;
  changed(): void;
  /** Hands a finished download to the web view; the page's link by default. */
  save?(name: string, parts: Uint8Array[]): void;
}

interface Upload {
  file: FileLike;
  sent: number;
  acked: number;
  /** Bytes read from `blockAt` on and not all sent yet. */
  block: Uint8Array;
  blockAt: number;
  /** The read of the block after `block`, started when `block` arrived. */
  next: { at: number; bytes: Promise<Uint8Array> } | null;
  pumping: boolean;
  closed: boolean;
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const textOrNull = (v: unknown): string | null => (typeof v === 'string' ? v : null);
const count = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0);

function entry(v: unknown): DirEntry | null {
  if (typeof v !== 'object' || v === null) return null;
  const e = v as Record<string, unknown>;
  return { name: text(e.name), path: text(e.path), dir: e.dir === true, size: count(e.size), modified: e.modified ?? null };
}

/** The detail of a refusal that says why (`{kind: 'failed', detail}`); null for anything else. */
function refusal(e: unknown): string | null {
  if (typeof e !== 'object' || e === null) return null;
  const r = e as Record<string, unknown>;
  return r.kind === 'failed' && typeof r.detail === 'string' ? r.detail : null;
}

const entries = (v: unknown): DirEntry[] => (Array.isArray(v) ? v.map(entry).filter((e): e is DirEntry => e !== null) : []);

/** A listing from the console, with every missing or mistyped field read as empty. */
export function readListing(v: unknown): Listing {
  const l = (typeof v === 'object' && v !== null ? v : {}) as Record<string, unknown>;
  return {
    path: textOrNull(l.path),
    parent: textOrNull(l.parent),
    entries: entries(l.entries),
    places: entries(l.places),
    error: textOrNull(l.error),
    truncated: l.truncated === true,
  };
}

function fromBase64(s: string): Uint8Array {
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(s) || s.length % 4 === 1) throw new Error('the chunk is not base64');
  const bin = atob(s);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// The block of the file from `at`; a failed read is handled where the block is awaited.
function readBlock(file: FileLike, at: number): Promise<Uint8Array> {
  const bytes = Promise.resolve()
    .then(() => file.slice(at, Math.min(at + READ_CHUNKS * CHUNK, file.size)).arrayBuffer())
    .then((b) => new Uint8Array(b));
  // A block read ahead may never be awaited (the upload ended first).
  bytes.catch(() => {});
  return bytes;
}

/** The web view decides where the file lands; the page only names it. */
export function saveWithLink(name: string, parts: Uint8Array[]): void {
  const url = URL.createObjectURL(new Blob(parts as BlobPart[]));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.style.display = 'none';
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), LINK_RELEASE_MS);
}

export class FileTransfers {
  supported = false;
  transfers: Transfer[] = [];
  listing: Listing | null = null;
  listingBusy = false;
  private nextId = 1;
  private readonly uploads = new Map<number, Upload>();
  private readonly pieces = new Map<number, Uint8Array[]>();
  private viewTimer: ReturnType<typeof setTimeout> | null = null;
  private version = 0;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly host: FileHost) {}

  /** For the views that show the transfers' progress (the file panel), which changes far more
   *  often than anything else of the session: only they re-render for it. */
  readonly subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };
  readonly getVersion = (): number => this.version;

  private notify(): void {
    this.version++;
    for (const l of [...this.listeners]) l();
  }

  /** Tells every view now; a progress notice still pending is covered by this one. */
  private changed(): void {
    if (this.viewTimer !== null) clearTimeout(this.viewTimer);
    this.viewTimer = null;
    this.notify();
    this.host.changed();
  }

  /** Tells the progress views within PROGRESS_VIEW_MS, once for every report in between. */
  private progressed(): void {
    if (this.viewTimer !== null) return;
    this.viewTimer = setTimeout(() => {
      this.viewTimer = null;
      this.notify();
    }, PROGRESS_VIEW_MS);
  }

  get active(): number {
    return this.transfers.filter((t) => t.state === 'active').length;
  }

  private find(id: number): Transfer | undefined {
    return this.transfers.find((t) => t.id === id);
  }

  private replace(id: number, fields: Partial<Transfer>): void {
    this.transfers = this.transfers.map((t) => (t.id === id ? { ...t, ...fields } : t));
  }

  upload(files: Iterable<FileLike>): void {
    const sid = this.host.sid();
    if (sid === null || !this.supported) return;
    for (const file of files) {
      const id = this.nextId++;
      this.transfers = [{ id, dir: 'up', name: file.name, size: file.size, done: 0, state: 'active', path: null, detail: null }, ...this.transfers];
      this.uploads.set(id, { file, sent: 0, acked: 0, block: new Uint8Array(0), blockAt: 0, next: null, pumping: false, closed: false });
      this.send({ cmd: 'fileOpen', sid, file: id, name: file.name, size: file.size }, (d) => this.finish(id, 'failed', null, d));
      void this.pump(id);
    }
    this.changed();
  }

  private async pump(id: number): Promise<void> {
    const up = this.uploads.get(id);
    if (!up || up.pumping) return;
    up.pumping = true;
    try {
      while (up.sent < up.file.size && up.sent - up.acked < AHEAD * CHUNK) {
        const sid = this.host.sid();
        if (sid === null || this.uploads.get(id) !== up) return;
        if (up.sent >= up.blockAt + up.block.length) {
          const next = up.next?.at === up.sent ? up.next.bytes : readBlock(up.file, up.sent);
          up.next = null;
          up.block = await next;
          up.blockAt = up.sent;
          if (this.uploads.get(id) !== up) return;
          const after = up.blockAt + up.block.length;
          if (after < up.file.size) up.next = { at: after, bytes: readBlock(up.file, after) };
        }
        const end = Math.min(up.sent + CHUNK, up.file.size);
        this.host.fileChunk(sid, id, up.block.subarray(up.sent - up.blockAt, end - up.blockAt));
        up.sent = end;
      }
      if (up.sent >= up.file.size && !up.closed) {
        const sid = this.host.sid();
        if (sid === null) return;
        up.closed = true;
        this.send({ cmd: 'fileClose', sid, file: id }, () => {});
      }
    } catch (e) {
      this.finish(id, 'failed', null, e instanceof Error ? e.message : String(e));
    } finally {
      up.pumping = false;
    }
  }

  listDir(path: string | null): void {
    const sid = this.host.sid();
    if (sid === null || !this.supported) return;
    this.listingBusy = true;
    this.send({ cmd: 'listDir', sid, path }, (d) => {
      this.listing = { path, parent: null, entries: [], places: this.listing?.places ?? [], error: d, truncated: false };
      this.listingBusy = false;
      this.changed();
    });
    this.changed();
  }

  download(e: DirEntry): void {
    const sid = this.host.sid();
    if (sid === null || e.dir) return;
    const id = this.nextId++;
    this.transfers = [{ id, dir: 'down', name: e.name, size: e.size, done: 0, state: 'active', path: null, detail: null }, ...this.transfers];
    this.send({ cmd: 'download', sid, file: id, path: e.path }, (d) => this.finish(id, 'failed', null, d));
    this.changed();
  }

  cancel(id: number): void {
    if (this.find(id)?.state !== 'active') return;
    const sid = this.host.sid();
    if (sid !== null) this.send({ cmd: 'fileCancel', sid, file: id }, () => {});
    this.finish(id, 'cancelled', null, null);
  }

  clearFinished(): void {
    this.transfers = this.transfers.filter((t) => t.state === 'active');
    this.changed();
  }

  sessionLost(): void {
    for (const t of this.transfers) if (t.state === 'active') this.finish(t.id, 'failed', null, 'session ended', false);
    this.listing = null;
    this.listingBusy = false;
    this.changed();
  }

  /** A command whose refusal ends what it started: a name or a path the host won't take is
   *  refused by the bridge, and the transfer or listing shows why instead of waiting. */
  private send(msg: Record<string, unknown> & { cmd: string }, refused: (detail: string) => void): void {
    const p = this.host.command(msg);
    if (!(p instanceof Promise)) return;
    p.catch((e: unknown) => {
      const d = refusal(e);
      if (d !== null) refused(d);
    });
  }

  private finish(id: number, state: string, path: string | null, detail: string | null, notify = true): void {
    this.uploads.delete(id);
    this.pieces.delete(id);
    const t = this.find(id);
    if (t?.state === 'active') this.replace(id, { state, path, detail, ...(state === 'saved' ? { done: t.size } : {}) });
    if (notify) this.changed();
  }

  onEvent(ev: Record<string, unknown>): void {
    const id = typeof ev.id === 'number' ? ev.id : NaN;
    switch (ev.type) {
      case 'dirList':
        this.listing = readListing(ev.listing);
        this.listingBusy = false;
        break;
      case 'fileProgress': {
        const t = this.find(id);
        if (t?.state !== 'active') return;
        const done = count(ev.done);
        this.replace(id, { done });
        const up = this.uploads.get(id);
        if (up) {
          up.acked = done;
          void this.pump(id);
        }
        return this.progressed();
      }
      case 'fileIncoming':
        if (this.find(id)?.state !== 'active') return;
        this.replace(id, { name: text(ev.name) || (this.find(id)?.name ?? ''), size: count(ev.size) });
        break;
      case 'fileChunk': {
        const t = this.find(id);
        if (t?.state !== 'active') return;
        let bytes: Uint8Array;
        try {
          bytes = fromBase64(text(ev.data));
        } catch (e) {
          return this.finish(id, 'failed', null, (e as Error).message);
        }
        // Held in the page's memory until the end: never more than the size the host announced.
        if (t.dir === 'down' && t.done + bytes.length > t.size) {
          const sid = this.host.sid();
          if (sid !== null) this.host.command({ cmd: 'fileCancel', sid, file: id });
          return this.finish(id, 'failed', null, 'the host sent more than the file size it announced');
        }
        const list = this.pieces.get(id) ?? [];
        list.push(bytes);
        this.pieces.set(id, list);
        this.replace(id, { done: t.done + bytes.length });
        return this.progressed();
      }
      case 'fileResult': {
        const t = this.find(id);
        if (t?.state !== 'active') return;
        const state = typeof ev.state === 'string' ? ev.state : String(ev.state ?? 'failed');
        const parts = this.pieces.get(id);
        if (t.dir === 'down' && state === 'saved' && parts?.length) (this.host.save ?? saveWithLink)(t.name, parts);
        return this.finish(id, state, textOrNull(ev.path), textOrNull(ev.detail));
      }
      default:
        return;
    }
    this.changed();
  }
}

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

export function formatSize(bytes: number, locale: string): string {
  let v = Math.max(0, Number(bytes) || 0);
  let u = 0;
  while (v >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  return `${numberFormat(locale, u === 0 ? 0 : 1).format(v)} ${UNITS[u]}`;
}

// Making a number format is far dearer than using one, and the file panel formats several sizes
// at each progress step of a transfer.
const formats = new Map<string, Intl.NumberFormat>();
function numberFormat(locale: string, digits: number): Intl.NumberFormat {
  const key = `${locale}/${digits}`;
  let f = formats.get(key);
  if (!f) {
    f = new Intl.NumberFormat(locale, { maximumFractionDigits: digits });
    formats.set(key, f);
  }
  return f;
}
