// A console bridge double for the browser tests: speaks the console protocol over a real
// WebSocket on loopback, answers calls from a scenario, streams timed records after `connect`
// and keeps everything the page sends.
import { readFileSync } from 'node:fs';
import { WebSocketServer, type WebSocket } from 'ws';

/** One timed message; binary ones are [u32 channel][record] with the channel filled in later. */
export interface Step {
  at: number;
  text?: string;
  bin?: Uint8Array;
}

export interface Received {
  at: number;
  text?: unknown;
  bin?: Uint8Array;
}

/** A scenario file: one JSON object per line, {at, text} or {at, bin: base64 of the record}. */
export function loadScenario(path: string): Step[] {
  return readFileSync(path, 'utf8')
    .split('\n')
    .filter((l) => l.trim())
    .map((l) => {
      const o = JSON.parse(l) as { at: number; text?: string; bin?: string };
      return { at: o.at, text: o.text, bin: o.bin ? new Uint8Array(Buffer.from(o.bin, 'base64')) : undefined };
    });
}

export interface ConsoleOptions {
  /** Records streamed after each successful connect, on the session's channel. */
  stream?: Step[];
  sid?: number;
  /** Replies by command; a function may return undefined to leave the call unanswered. */
  replies?: Record<string, (msg: Record<string, unknown>) => unknown>;
  /** A keyframe request streams the records again, at once, as a host answers it with a new
   *  keyframe: a page that took the stream's first records before its decoder was ready (a busy
   *  machine) asks for one. */
  keyframes?: boolean;
}

export class ScriptedConsole {
  readonly received: Received[] = [];
  /** The session's channel, once connected. */
  private ch: number | null = null;
  /** When each streamed step went out (`now()`'s time), late when this process was busy. */
  readonly sent: number[] = [];
  readonly path = '/' + 'c0ffee'.repeat(5) + 'ab';
  private wss: WebSocketServer;
  private sockets = new Set<WebSocket>();
  private timers = new Set<NodeJS.Timeout>();
  private t0 = performance.now();
  connections = 0;

  private constructor(private readonly opts: ConsoleOptions, wss: WebSocketServer) {
    this.wss = wss;
    wss.on('connection', (ws, req) => {
      if (req.url !== this.path) {
        ws.close(1008, 'wrong path');
        return;
      }
      this.connections++;
      this.sockets.add(ws);
      ws.on('close', () => this.sockets.delete(ws));
      ws.send(JSON.stringify({ type: 'server', state: { state: 'connecting' } }));
      ws.send(JSON.stringify({ type: 'account', account: { required: false, name: null, error: null } }));
      ws.send(JSON.stringify({ type: 'server', state: { state: 'connected' } }));
      ws.on('message', (data, isBinary) => this.onMessage(ws, data as Buffer, isBinary));
    });
  }

  static async start(opts: ConsoleOptions = {}): Promise<ScriptedConsole> {
    const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
    await new Promise<void>((r) => wss.once('listening', () => r()));
    return new ScriptedConsole(opts, wss);
  }

  get url(): string {
    const a = this.wss.address() as { port: number };
    return `ws://127.0.0.1:${a.port}${this.path}`;
  }

  get port(): number {
    return (this.wss.address() as { port: number }).port;
  }

  now(): number {
    return performance.now() - this.t0;
  }

  texts(): Record<string, unknown>[] {
    return this.received.filter((r) => r.text !== undefined).map((r) => r.text as Record<string, unknown>);
  }

  binaries(): Received[] {
    return this.received.filter((r) => r.bin !== undefined);
  }

  private onMessage(ws: WebSocket, data: Buffer, isBinary: boolean): void {
    const at = this.now();
    if (isBinary) {
      this.received.push({ at, bin: new Uint8Array(data) });
      return;
    }
    let msg: Record<string, unknown>;
    try {
      msg = JSON.parse(data.toString('utf8'));
    } catch {
      return;
    }
    this.received.push({ at, text: msg });
    if (msg.cmd === 'keyframe' && this.opts.keyframes && this.ch !== null) {
      const records = (this.opts.stream ?? []).filter((step) => step.bin !== undefined);
      if (records.length > 0) this.play(ws, this.ch, records.map((step) => ({ ...step, at: step.at - records[0].at })));
    }
    if (msg.id === undefined) return;
    const reply = (body: Record<string, unknown>) => ws.send(JSON.stringify({ type: 'reply', id: msg.id, ...body }));
    const custom = this.opts.replies?.[msg.cmd as string];
    if (custom) {
      const v = custom(msg);
      if (v !== undefined) reply({ ok: v });
      return;
    }
    switch (msg.cmd) {
      case 'ping':
        return reply({ ok: null });
      case 'appInfo':
        return reply({ ok: { version: '0.2.3', server: 'relay.test', pinned: false, hostname: 'console', lang: 'en', configPath: 'config.toml' } });
      case 'connect': {
        const sid = this.opts.sid ?? 7;
        reply({ ok: { sid, code: msg.code, hostName: 'host', hostOs: 'linux', resume: null, hostKey: null, safety: null } });
        this.ch = Number(msg.ch);
        this.play(ws, this.ch);
        return;
      }
      default:
        return reply({ ok: null });
    }
  }

  private play(ws: WebSocket, ch: number, steps: Step[] = this.opts.stream ?? []): void {
    for (const step of steps) {
      const timer = setTimeout(() => {
        this.timers.delete(timer);
        if (ws.readyState !== ws.OPEN) return;
        this.sent.push(this.now());
        if (step.text !== undefined) ws.send(step.text.replaceAll('"$CH"', String(ch)));
        if (step.bin) {
          const out = new Uint8Array(4 + step.bin.length);
          new DataView(out.buffer).setUint32(0, ch, true);
          out.set(step.bin, 4);
          ws.send(out);
        }
      }, step.at);
      this.timers.add(timer);
    }
  }

  async stop(): Promise<void> {
    for (const t of this.timers) clearTimeout(t);
    for (const s of this.sockets) s.terminate();
    await new Promise<void>((r) => this.wss.close(() => r()));
  }
}
