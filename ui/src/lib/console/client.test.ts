import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeClock } from '../media/testclock';
import { ConsoleClient, reopenDelay, type SessionEvent, type StorageLike } from './client';
import { consoleLost, toProblem } from './problem';

class FakeWorker {
  posted: Record<string, unknown>[] = [];
  onmessage: ((ev: MessageEvent) => void) | null = null;
  postMessage(m: Record<string, unknown>) {
    this.posted.push(m);
  }
  emit(m: Record<string, unknown>) {
    this.onmessage?.({ data: m } as MessageEvent);
  }
  sent(): Record<string, unknown>[] {
    return this.posted.filter((m) => m.t === 'send').map((m) => JSON.parse(m.text as string));
  }
  reply(id: number, body: Record<string, unknown>) {
    this.emit({ t: 'text', text: JSON.stringify({ type: 'reply', id, ...body }) });
  }
}

class MemStorage implements StorageLike {
  m = new Map<string, string>();
  getItem(k: string) {
    return this.m.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.m.set(k, v);
  }
  removeItem(k: string) {
    this.m.delete(k);
  }
}

let clock: FakeClock;
let worker: FakeWorker;
let storage: MemStorage;
let urlCalls: number;
let urlFails: number;
let client: ConsoleClient;

const flush = () => new Promise((r) => setTimeout(r, 0));

function make() {
  client = new ConsoleClient(
    async () => {
      urlCalls++;
      if (urlFails > 0) {
        urlFails--;
        throw new Error('no listener');
      }
      return 'ws://127.0.0.1:5000/abc';
    },
    {
      worker,
      now: clock.now,
      timeOrigin: () => 1_000_000,
      setTimeout: clock.setTimer,
      clearTimeout: clock.clearTimer,
      setInterval: clock.setInterval,
      storage: () => storage,
      offscreen: (c) => ({ canvas: c, transfer: [] }),
    },
  );
}

async function opened() {
  make();
  await flush();
  worker.emit({ t: 'open' });
}

beforeEach(() => {
  clock = new FakeClock();
  worker = new FakeWorker();
  storage = new MemStorage();
  urlCalls = 0;
  urlFails = 0;
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe('console client calls', () => {
  it('sends {id, cmd, ...fields} and resolves with ok, rejects with err, fails on both', async () => {
    await opened();
    const a = client.call('appInfo');
    const b = client.call('settings', { sid: 3, settings: { fps: 30 } });
    const c = client.call('x');
    expect(worker.sent()).toEqual([
      { id: 1, cmd: 'appInfo' },
      { id: 2, cmd: 'settings', sid: 3, settings: { fps: 30 } },
      { id: 3, cmd: 'x' },
    ]);
    worker.reply(1, { ok: { version: '0.2.3' } });
    worker.reply(2, { err: { kind: 'noSession' } });
    worker.reply(3, { ok: 1, err: { kind: 'failed' } });
    await expect(a).resolves.toEqual({ version: '0.2.3' });
    await expect(b).rejects.toEqual({ kind: 'noSession' });
    await expect(c).rejects.toEqual({ kind: 'failed' });
  });

  it('refuses the 129th call and closes the socket; the loss fails the other 128', async () => {
    await opened();
    const calls = Array.from({ length: 128 }, () => client.call('ping').catch((e) => e));
    await expect(client.call('ping')).rejects.toBe(consoleLost);
    expect(worker.posted.filter((m) => m.t === 'close')).toEqual([{ t: 'close', reason: 'too many pending calls' }]);
    worker.emit({ t: 'closed' });
    const results = await Promise.all(calls);
    expect(results.every((r) => r === consoleLost)).toBe(true);
    expect(client.pending.size).toBe(0);
  });

  it('times a call out after 30 s, closes the socket and drops the late reply', async () => {
    await opened();
    const p = client.call('connect', { code: '123456' }).catch((e) => e);
    clock.advance(29_999);
    expect(worker.posted.some((m) => m.t === 'close')).toBe(false);
    clock.advance(1);
    expect(await p).toBe(consoleLost);
    expect(worker.posted.filter((m) => m.t === 'close')).toEqual([{ t: 'close', reason: 'command timeout' }]);
    worker.reply(1, { ok: 'late' });
    expect(client.pending.has(1)).toBe(false);
  });

  it('a silent engine is noticed through the ping within 30 s', async () => {
    await opened();
    clock.advance(2000);
    expect(worker.sent()[0]).toEqual({ id: 1, cmd: 'ping' });
    clock.advance(30_000);
    expect(worker.posted.filter((m) => m.t === 'close')[0]).toEqual({ t: 'close', reason: 'command timeout' });
  });

  it('keeps call ids growing across reconnections', async () => {
    await opened();
    client.call('a').catch(() => {});
    worker.emit({ t: 'closed' });
    clock.advance(500);
    await flush();
    worker.emit({ t: 'open' });
    client.call('b').catch(() => {});
    expect(worker.sent().map((m) => m.id)).toEqual([1, 2]);
  });

  it('rejects calls and notifications while not connected', async () => {
    make();
    await expect(client.call('appInfo')).rejects.toBe(consoleLost);
    await expect(client.notify({ cmd: 'input' })).rejects.toBe(consoleLost);
  });
});

describe('console client connection', () => {
  it('backs off 500, 1000, 2000, 4000, 5000, 5000 ms and resets after an opening', async () => {
    expect([0, 1, 2, 3, 4, 5].map(reopenDelay)).toEqual([500, 1000, 2000, 4000, 5000, 5000]);
    const delays: number[] = [];
    const setTimer = clock.setTimer;
    clock.setTimer = (fn, ms) => {
      if (ms !== 30_000 && ms !== 8000) delays.push(ms);
      return setTimer(fn, ms);
    };
    urlFails = 6;
    make();
    for (let i = 0; i < 6; i++) {
      await flush();
      clock.advance(5000);
    }
    await flush();
    expect(urlCalls).toBe(7);
    expect(delays).toEqual([500, 1000, 2000, 4000, 5000, 5000]);
    worker.emit({ t: 'open' });
    expect(client.retries).toBe(0);
    worker.emit({ t: 'closed' });
    expect(delays[delays.length - 1]).toBe(500);
  });

  it('appInfo waits for the console through several losses', async () => {
    make();
    await flush();
    const info = client.appInfo();
    for (let round = 0; round < 2; round++) {
      worker.emit({ t: 'open' });
      await flush();
      worker.emit({ t: 'closed' });
      clock.advance(5000);
      await flush();
    }
    worker.emit({ t: 'open' });
    await flush();
    const last = worker.sent().filter((m) => m.cmd === 'appInfo').pop()!;
    worker.reply(last.id as number, { ok: { version: '0.2.3' } });
    await expect(info).resolves.toEqual({ version: '0.2.3' });
  });

  it('a loss closes bound sessions, leaves waiting connects to their rejection and reports the relay lost', async () => {
    await opened();
    const events: SessionEvent[][] = [[], []];
    const status: unknown[] = [];
    client.onServerStatus((s) => status.push(s));
    const view = client.view({}, {});
    const c1 = client.connect('111111', { resume: null, hostKey: null, pairing: null, settings: {}, audio: true }, view, (e) => events[0].push(e), false);
    worker.reply(1, { ok: { sid: 10 } });
    await c1;
    const c2 = client.connect('222222', { resume: null, hostKey: null, pairing: null, settings: {}, audio: true }, view, (e) => events[1].push(e), false).catch((e) => e);
    worker.emit({ t: 'closed' });
    expect(events[0]).toEqual([{ type: 'closed', reason: consoleLost, retry: true }]);
    expect(events[0][0].reason).toBe(consoleLost);
    expect(events[1]).toEqual([]);
    expect(await c2).toBe(consoleLost);
    expect(status).toEqual([{ state: 'disconnected', reason: consoleLost }]);
    expect(client.rtt).toBeNull();
  });
});

describe('console client sessions', () => {
  const opts = { resume: null, hostKey: null, pairing: null, settings: { fps: 30 }, audio: false };

  it('binds before connecting, posts sid after the reply, unbinds on failure', async () => {
    await opened();
    const view = client.view({}, {});
    const ok = client.connect('123456', opts, view, () => {}, true);
    expect(worker.posted.filter((m) => m.t === 'bind')).toEqual([{ t: 'bind', ch: 1, id: view.id }]);
    expect(worker.sent()[0]).toEqual({ id: 1, cmd: 'connect', ...opts, code: '123456', ch: 1, clipboard: true });
    worker.reply(1, { ok: { sid: 77, code: '123456' } });
    await ok;
    expect(worker.posted.filter((m) => m.t === 'sid')).toEqual([{ t: 'sid', ch: 1, sid: 77 }]);
    const bad = client.connect('654321', opts, view, () => {}, false).catch((e) => e);
    worker.reply(2, { err: { kind: 'hostOffline' } });
    expect(await bad).toEqual({ kind: 'hostOffline' });
    expect(worker.posted.filter((m) => m.t === 'unbind')).toEqual([{ t: 'unbind', ch: 2 }]);
  });

  it('closed before the reply: the connect resolves but no sid reaches the worker', async () => {
    await opened();
    const seen: SessionEvent[] = [];
    const p = client.connect('123456', opts, client.view({}, {}), (e) => seen.push(e), false);
    const push = (ch: number, event: unknown) => worker.emit({ t: 'text', text: JSON.stringify({ type: 'event', ch, event }) });
    push(1, { type: 'awaitingApproval' });
    push(1, { type: 'closed', reason: { kind: 'declined' }, retry: false });
    push(1, { type: 'hello' });
    worker.reply(1, { ok: { sid: 5 } });
    await expect(p).resolves.toEqual({ sid: 5 });
    expect(seen.map((e) => e.type)).toEqual(['awaitingApproval', 'closed']);
    expect(worker.posted.filter((m) => m.t === 'sid')).toEqual([]);
    expect(worker.posted.filter((m) => m.t === 'unbind')).toEqual([{ t: 'unbind', ch: 1 }]);
  });

  it('adds the console round trip to the host round trip of stats', async () => {
    await opened();
    const seen: SessionEvent[] = [];
    const p = client.connect('123456', opts, client.view({}, {}), (e) => seen.push(e), false);
    worker.reply(1, { ok: { sid: 5 } });
    await p;
    const stats = (rttMs: number | null) =>
      worker.emit({ t: 'text', text: JSON.stringify({ type: 'event', ch: 1, event: { type: 'stats', rttMs } }) });
    stats(30);
    clock.advance(2000);
    clock.advance(4);
    worker.reply(2, { ok: null });
    await flush();
    expect(client.rtt).toBe(4);
    stats(30);
    stats(null);
    expect(seen.map((e) => e.rttMs)).toEqual([30, 34, null]);
  });

  it('disconnect unbinds every channel of the session before the command goes out', async () => {
    await opened();
    const v = client.view({}, {});
    const p = client.connect('123456', opts, v, () => {}, false);
    worker.reply(1, { ok: { sid: 9 } });
    await p;
    await client.command({ cmd: 'disconnect', sid: 9 });
    const tail = worker.posted.slice(-2);
    expect(tail[0]).toEqual({ t: 'unbind', ch: 1 });
    expect(JSON.parse(tail[1].text as string)).toEqual({ cmd: 'disconnect', sid: 9 });
  });

  it('routes session commands: input and ack as notifications, others as calls', async () => {
    await opened();
    await client.command({ cmd: 'input', sid: 1, events: [] });
    void client.command({ cmd: 'audio', sid: 1, enabled: true }).catch(() => {});
    expect(worker.sent()).toEqual([
      { cmd: 'input', sid: 1, events: [] },
      { id: 1, cmd: 'audio', sid: 1, enabled: true },
    ]);
  });

  it('view handle messages carry the page clock as absolute time', async () => {
    await opened();
    const v = client.view('canvas', {});
    v.audioClock(5_000_000, 250, 12);
    v.setLayout({ w: 10, h: 20 }, 'low');
    v.dispose();
    expect(worker.posted.slice(-4)).toEqual([
      { t: 'view', id: 1, canvas: 'canvas', frames: false },
      { t: 'clock', id: 1, hostUs: 5_000_000, at: 1_000_250, appliedMs: 12 },
      { t: 'layout', id: 1, area: { w: 10, h: 20 }, enhance: 'low' },
      { t: 'drop', id: 1 },
    ]);
  });

  it('pictures: asked for by a view with a picture callback, handed to it, closed where nobody takes them', async () => {
    await opened();
    const shown: unknown[] = [];
    const a = client.view('a', { picture: (f) => shown.push(f) });
    client.view('b', {});
    expect(worker.posted.filter((m) => m.t === 'view').map((m) => m.frames)).toEqual([true, false]);
    const frame = () => ({ close: vi.fn() });
    const f1 = frame(), f2 = frame(), f3 = frame();
    worker.emit({ t: 'frame', id: 1, frame: f1 });
    worker.emit({ t: 'frame', id: 2, frame: f2 }); // a view that draws on its canvas
    a.dispose();
    worker.emit({ t: 'frame', id: 1, frame: f3 }); // in flight while the view went
    expect(shown).toEqual([f1]);
    expect([f1, f2, f3].map((f) => f.close.mock.calls.length)).toEqual([0, 1, 1]);
    // Each one is reported taken, so the worker hands over the next.
    expect(worker.posted.filter((m) => m.t === 'took').map((m) => m.id)).toEqual([1, 2, 1]);
  });

  it('builds upload frames and ignores junk from the console', async () => {
    await opened();
    client.fileChunk(0x01020304, 7, new Uint8Array([9, 8]));
    const bin = worker.posted.find((m) => m.t === 'bin')!;
    expect([...new Uint8Array(bin.data as ArrayBuffer)]).toEqual([3, 4, 3, 2, 1, 7, 0, 0, 0, 9, 8]);
    for (const text of ['not json', '3', 'null', '{"type":"reply","id":99,"ok":1}', '{"type":"event","ch":5,"event":{}}', '{"type":"what"}']) {
      expect(() => worker.emit({ t: 'text', text })).not.toThrow();
    }
  });
});

describe('console client sign-in', () => {
  it('offers the stored token at every opening and ends checking after 8 s', async () => {
    storage.setItem('corvantis.token', 'tok');
    await opened();
    const seen: boolean[] = [];
    client.onAccount((a) => seen.push(Boolean(a.checking)));
    expect(worker.sent()).toEqual([{ cmd: 'setToken', token: 'tok' }]);
    clock.advance(8000);
    expect(seen).toEqual([false]);
    worker.emit({ t: 'closed' });
    clock.advance(500);
    await flush();
    worker.emit({ t: 'open' });
    expect(worker.sent().filter((m) => m.cmd === 'setToken')).toHaveLength(2);
    worker.emit({ t: 'text', text: JSON.stringify({ type: 'account', account: { required: true, name: null, error: null } }) });
    expect(seen[seen.length - 1]).toBe(true);
  });

  it('forgets a token that the relay refuses, and login stores the new one', async () => {
    storage.setItem('corvantis.token', 'old');
    await opened();
    worker.emit({ t: 'text', text: JSON.stringify({ type: 'account', account: { required: true, name: null, error: { kind: 'accountBlocked' } } }) });
    expect(storage.getItem('corvantis.token')).toBeNull();
    expect(client.account().checking).toBe(false);
    const l = client.login('ana', 'secret');
    await flush();
    worker.reply(worker.sent().pop()!.id as number, { ok: { token: 'new', name: 'Ana' } });
    await l;
    expect(storage.getItem('corvantis.token')).toBe('new');
  });

  it('treats throwing storage as empty', async () => {
    const broken: StorageLike = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('denied');
      },
      removeItem: () => {
        throw new Error('denied');
      },
    };
    storage = broken as MemStorage;
    await opened();
    expect(worker.sent()).toEqual([]);
    void client.logout().catch(() => {});
    expect(worker.sent()).toEqual([{ id: 1, cmd: 'setToken', token: null }]);
  });
});

describe('toProblem', () => {
  it.each([
    [{ kind: 'noSession' }, { kind: 'noSession' }],
    [new Error('boom'), { kind: 'failed', detail: 'boom' }],
    ['text', { kind: 'failed', detail: 'text' }],
    [{ kind: 3 }, { kind: 'failed', detail: '[object Object]' }],
  ])('%o', (input, out) => expect(toProblem(input)).toEqual(out));
});
