// The console page's one owner of the console connection: calls with ids, time-outs and a
// limit, notifications, pushed messages routed to their owners, reconnection with back-off.
import { consoleLost, type Problem } from './problem';

export const CALL_TIMEOUT_MS = 30000;
export const MAX_PENDING = 128;
export const PING_MS = 2000;
export const TOKEN_WAIT_MS = 8000;
export const TOKEN_KEY = 'corvantis.token';

export const reopenDelay = (retries: number) => Math.min(500 * 2 ** retries, 5000);

export type ServerState = { state: 'connecting' } | { state: 'connected' } | { state: 'disconnected'; reason: Problem };

export interface Account {
  required: boolean;
  name: string | null;
  error: Problem | null;
  checking?: boolean;
}

export interface SessionEvent {
  type: string;
  [field: string]: unknown;
}

export interface ViewCallbacks {
  size?(w: number, h: number): void;
  cursor?(pkt: Uint8Array): void;
  undecodable?(codec: string): void;
  recovered?(): void;
  stats?(decodeMs: number, sync: unknown): void;
  /** Given, the worker hands the busy screen's pictures (VideoFrames) here instead of drawing them. */
  picture?(frame: { close(): void }): void;
  /** The canvas shows the newest picture again: whatever showed the handed ones may stop. */
  still?(): void;
}

export interface ViewHandle {
  id: number;
  setSync(on: boolean): void;
  setAudio(port: MessagePort | null): void;
  setMic(port: MessagePort | null): void;
  audioClock(hostUs: number, t: number, appliedMs: number): void;
  requestKeyframe(): void;
  setLayout(area: { w: number; h: number } | null, enhance: string): void;
  dispose(): void;
}

export interface WorkerLike {
  postMessage(msg: unknown, transfer?: Transferable[]): void;
  onmessage: ((ev: MessageEvent) => void) | null;
}

export interface StorageLike {
  getItem(k: string): string | null;
  setItem(k: string, v: string): void;
  removeItem(k: string): void;
}

export interface ClientEnv {
  worker: WorkerLike;
  now(): number;
  timeOrigin(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(t: unknown): void;
  setInterval(fn: () => void, ms: number): unknown;
  storage(): StorageLike | null;
  /** Hands a canvas's drawing to the worker; the browser transfers an OffscreenCanvas. */
  offscreen?(canvas: unknown): { canvas: unknown; transfer: Transferable[] };
}

interface Pending {
  resolve(v: unknown): void;
  reject(e: unknown): void;
  timer: unknown;
}

interface ChannelEntry {
  sid: number | null;
  onEvent(e: SessionEvent): void;
}

export interface ConnectOptions {
  resume: number[] | null;
  hostKey: string | null;
  pairing: string | null;
  settings: unknown;
  audio: boolean;
}

export class ConsoleClient {
  readonly kind = 'desktop';
  connected = false;
  retries = 0;
  nextId = 1;
  nextCh = 1;
  nextView = 1;
  readonly pending = new Map<number, Pending>();
  private openWaiters: (() => void)[] = [];
  readonly chans = new Map<number, ChannelEntry>();
  private readonly views = new Map<number, ViewCallbacks>();
  status: ServerState = { state: 'connecting' };
  private readonly statusListeners = new Set<(s: ServerState) => void>();
  private readonly onlineListeners = new Set<(code: number) => void>();
  private readonly acctListeners = new Set<(a: Account) => void>();
  private acct: Account = { required: false, name: null, error: null, checking: false };
  private checking = false;
  rtt: number | null = null;

  constructor(
    readonly url: () => Promise<string>,
    private readonly env: ClientEnv,
  ) {
    env.worker.onmessage = (ev) => this.fromWorker(ev.data as Record<string, unknown>);
    this.open();
    env.setInterval(() => void this.ping(), PING_MS);
  }

  private post(msg: Record<string, unknown>, transfer?: Transferable[]): void {
    this.env.worker.postMessage(msg, transfer ?? []);
  }

  private async open(): Promise<void> {
    try {
      const url = await this.url();
      this.post({ t: 'open', url });
    } catch (e) {
      console.warn("can't get the console's address", e);
      this.reopen();
    }
  }

  private reopen(): void {
    const delay = reopenDelay(this.retries);
    this.env.setTimeout(() => {
      this.retries++;
      void this.open();
    }, delay);
  }

  private fromWorker(m: Record<string, unknown>): void {
    switch (m.t) {
      case 'open':
        return this.opened();
      case 'closed':
        return this.lost();
      case 'text':
        return this.text(String(m.text));
    }
    const cb = this.views.get(Number(m.id));
    if (m.t === 'frame') {
      const frame = m.frame as { close(): void };
      // Taken: the worker holds the pictures behind it while the page is slow to take them.
      this.post({ t: 'took', id: Number(m.id) });
      return cb?.picture ? cb.picture(frame) : frame?.close();
    }
    if (!cb) return;
    switch (m.t) {
      case 'cursor':
        return cb.cursor?.(m.pkt as Uint8Array);
      case 'size':
        return cb.size?.(Number(m.w), Number(m.h));
      case 'undecodable':
        return cb.undecodable?.(String(m.codec));
      case 'recovered':
        return cb.recovered?.();
      case 'stats':
        return cb.stats?.(Number(m.decodeMs), m.sync);
      case 'still':
        return cb.still?.();
    }
  }

  private opened(): void {
    this.connected = true;
    this.retries = 0;
    const w = this.openWaiters;
    this.openWaiters = [];
    for (const f of w) f();
    this.restoreSignIn();
  }

  private lost(): void {
    this.connected = false;
    this.rtt = null;
    const calls = [...this.pending.values()];
    this.pending.clear();
    for (const p of calls) {
      this.env.clearTimeout(p.timer);
      p.reject(consoleLost);
    }
    const chans = [...this.chans.values()];
    this.chans.clear();
    for (const c of chans) {
      if (c.sid !== null) c.onEvent({ type: 'closed', reason: consoleLost, retry: true });
    }
    this.status = { state: 'disconnected', reason: consoleLost };
    for (const l of [...this.statusListeners]) l(this.status);
    this.reopen();
  }

  private text(text: string): void {
    let m: unknown;
    try {
      m = JSON.parse(text);
    } catch {
      return;
    }
    if (typeof m !== 'object' || m === null) return;
    const msg = m as Record<string, unknown>;
    switch (msg.type) {
      case 'reply': {
        const p = this.pending.get(msg.id as number);
        if (!p) return;
        this.pending.delete(msg.id as number);
        this.env.clearTimeout(p.timer);
        if ('err' in msg) p.reject(msg.err);
        else p.resolve(msg.ok);
        return;
      }
      case 'server':
        this.status = msg.state as ServerState;
        for (const l of [...this.statusListeners]) l(this.status);
        return;
      case 'event':
        return this.channelEvent(Number(msg.ch), msg.event);
      case 'hostOnline':
        for (const l of [...this.onlineListeners]) l(msg.code as number);
        return;
      case 'account':
        return this.setAccount(msg.account);
    }
  }

  private channelEvent(ch: number, ev: unknown): void {
    const entry = this.chans.get(ch);
    if (!entry || typeof ev !== 'object' || ev === null) return;
    let e = ev as SessionEvent;
    if (e.type === 'stats' && typeof e.rttMs === 'number' && this.rtt !== null) e = { ...e, rttMs: e.rttMs + this.rtt };
    if (e.type === 'closed') this.unbind(ch);
    entry.onEvent(e);
  }

  private unbind(ch: number): void {
    if (!this.chans.delete(ch)) return;
    this.post({ t: 'unbind', ch });
  }

  private storage(): StorageLike | null {
    try {
      return this.env.storage();
    } catch {
      return null;
    }
  }

  private readToken(): string | null {
    try {
      return this.storage()?.getItem(TOKEN_KEY) ?? null;
    } catch {
      return null;
    }
  }

  private writeToken(token: string | null): void {
    try {
      const s = this.storage();
      if (token === null) s?.removeItem(TOKEN_KEY);
      else s?.setItem(TOKEN_KEY, token);
    } catch {
      /* storage errors are ignored */
    }
  }

  private restoreSignIn(): void {
    const token = this.readToken();
    if (!token) return;
    this.notify({ cmd: 'setToken', token }).catch(() => {});
    this.checking = true;
    this.env.setTimeout(() => {
      if (!this.checking) return;
      this.checking = false;
      this.setAccount(this.acct);
    }, TOKEN_WAIT_MS);
  }

  private setAccount(raw: unknown): void {
    if (typeof raw !== 'object' || raw === null) return;
    const rec = raw as Account;
    const err = rec.error as Problem | null;
    if (!rec.name && err && (err.kind === 'accountBlocked' || err.kind === 'loginRequired')) this.writeToken(null);
    if (rec.name || rec.error) this.checking = false;
    this.acct = {
      required: Boolean(rec.required),
      name: rec.name ?? null,
      error: rec.error ?? null,
      checking: this.checking && !rec.name,
    };
    for (const l of [...this.acctListeners]) l(this.acct);
  }

  private async ping(): Promise<void> {
    if (!this.connected) return;
    const t0 = this.env.now();
    try {
      await this.call('ping');
    } catch {
      return;
    }
    const sample = this.env.now() - t0;
    this.rtt = this.rtt === null ? sample : this.rtt * 0.7 + sample * 0.3;
  }

  call<T = unknown>(cmd: string, fields: Record<string, unknown> = {}): Promise<T> {
    if (!this.connected) return Promise.reject(consoleLost);
    if (this.pending.size >= MAX_PENDING) {
      this.post({ t: 'close', reason: 'too many pending calls' });
      return Promise.reject(consoleLost);
    }
    const id = this.nextId++;
    return new Promise<T>((resolve, reject) => {
      const timer = this.env.setTimeout(() => {
        if (!this.pending.delete(id)) return;
        reject(consoleLost);
        this.post({ t: 'close', reason: 'command timeout' });
      }, CALL_TIMEOUT_MS);
      this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject, timer });
      const { id: _ignored, ...rest } = fields;
      void _ignored;
      this.post({ t: 'send', text: JSON.stringify({ id, cmd, ...rest }) });
    });
  }

  notify(message: Record<string, unknown>): Promise<void> {
    if (!this.connected) return Promise.reject(consoleLost);
    this.post({ t: 'send', text: JSON.stringify(message) });
    return Promise.resolve();
  }

  command(message: Record<string, unknown> & { cmd: string }): Promise<unknown> {
    if (message.cmd === 'input' || message.cmd === 'ack') return this.notify(message);
    if (message.cmd === 'disconnect') {
      for (const [ch, e] of [...this.chans]) if (e.sid === message.sid) this.unbind(ch);
      return this.notify(message);
    }
    const { cmd, ...rest } = message;
    return this.call(cmd, { ...rest, cmd });
  }

  whenOpen(): Promise<void> {
    if (this.connected) return Promise.resolve();
    return new Promise((r) => this.openWaiters.push(r));
  }

  view(canvas: unknown, callbacks: ViewCallbacks): ViewHandle {
    const id = this.nextView++;
    this.views.set(id, callbacks);
    const off = this.env.offscreen
      ? this.env.offscreen(canvas)
      : (() => {
          const c = (canvas as HTMLCanvasElement).transferControlToOffscreen();
          return { canvas: c, transfer: [c as unknown as Transferable] };
        })();
    this.post({ t: 'view', id, canvas: off.canvas, frames: callbacks.picture !== undefined }, off.transfer);
    const port = (t: string, p: MessagePort | null) => this.post({ t, id, port: p }, p ? [p] : []);
    return {
      id,
      setSync: (on) => this.post({ t: 'sync', id, on }),
      setAudio: (p) => port('audio', p),
      setMic: (p) => port('mic', p),
      audioClock: (hostUs, t, appliedMs) =>
        this.post({ t: 'clock', id, hostUs, at: this.env.timeOrigin() + t, appliedMs }),
      requestKeyframe: () => this.post({ t: 'keyframe', id }),
      setLayout: (area, enhance) => this.post({ t: 'layout', id, area, enhance }),
      dispose: () => {
        this.views.delete(id);
        this.post({ t: 'drop', id });
      },
    };
  }

  async connect(
    code: string,
    options: ConnectOptions,
    view: ViewHandle,
    onEvent: (e: SessionEvent) => void,
    clipboard: boolean,
  ): Promise<Record<string, unknown>> {
    const ch = this.nextCh++;
    const entry: ChannelEntry = { sid: null, onEvent };
    this.chans.set(ch, entry);
    this.post({ t: 'bind', ch, id: view.id });
    try {
      const reply = await this.call<Record<string, unknown>>('connect', { ...options, code, ch, clipboard });
      entry.sid = Number(reply.sid);
      if (this.chans.get(ch) === entry) this.post({ t: 'sid', ch, sid: entry.sid });
      return reply;
    } catch (e) {
      this.unbind(ch);
      throw e;
    }
  }

  fileChunk(sid: number, file: number, bytes: Uint8Array): void {
    const buf = new ArrayBuffer(9 + bytes.length);
    const dv = new DataView(buf);
    dv.setUint8(0, 3);
    dv.setUint32(1, sid >>> 0, true);
    dv.setUint32(5, file >>> 0, true);
    new Uint8Array(buf, 9).set(bytes);
    this.post({ t: 'bin', data: buf }, [buf]);
  }

  async appInfo(): Promise<Record<string, unknown>> {
    for (;;) {
      await this.whenOpen();
      try {
        return await this.call('appInfo');
      } catch (e) {
        if (e !== consoleLost) throw e;
      }
    }
  }

  async login(user: string, password: string): Promise<void> {
    await this.whenOpen();
    const r = await this.call<{ token?: string | null }>('login', { user, password });
    this.writeToken(r?.token ?? null);
  }

  async logout(): Promise<void> {
    this.writeToken(null);
    await this.call('setToken', { token: null });
  }

  async markRecording(sid: number): Promise<void> {
    await this.call('recording', { sid });
  }

  account(): Account {
    return this.acct;
  }

  onAccount(l: (a: Account) => void): () => void {
    this.acctListeners.add(l);
    return () => this.acctListeners.delete(l);
  }

  serverStatus(): Promise<ServerState> {
    return Promise.resolve(this.status);
  }

  onServerStatus(l: (s: ServerState) => void): () => void {
    this.statusListeners.add(l);
    return () => this.statusListeners.delete(l);
  }

  onHostOnline(l: (code: number) => void): () => void {
    this.onlineListeners.add(l);
    return () => this.onlineListeners.delete(l);
  }
}
