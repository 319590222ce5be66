import { beforeEach, describe, expect, it, vi, type Mock } from 'vitest';
import { HEADER_LEN, writeHeader } from './record';
import { FakeClock } from './testclock';
import type { VideoFrameIn } from './video';
import { MediaWorker, PAGE_CLOSE_CODE, PICTURES_IN_FLIGHT, type HandedPicture, type SocketLike, type ViewHooks, type ViewParts } from './worker-core';

class FakeSocket implements SocketLike {
  readyState = 0;
  bufferedAmount = 0;
  binaryType = 'blob';
  onopen: ((ev: Event) => void) | null = null;
  onmessage: ((ev: MessageEvent) => void) | null = null;
  onclose: ((ev: CloseEvent) => void) | null = null;
  sent: (string | ArrayBuffer)[] = [];
  closed: [number, string] | null = null;
  constructor(readonly url: string) {}
  send(d: string | ArrayBuffer | ArrayBufferView) {
    this.sent.push(d as string | ArrayBuffer);
  }
  close(code?: number, reason?: string) {
    // As a browser does: a page can't close with a code outside 1000 and 3000-4999.
    if (code !== undefined && code !== 1000 && (code < 3000 || code > 4999)) throw new DOMException(`close code ${code}`, 'InvalidAccessError');
    this.closed = [code ?? 0, reason ?? ''];
  }
  open() {
    this.readyState = 1;
    this.onopen?.(new Event('open'));
  }
  drop() {
    this.readyState = 3;
    this.onclose?.({} as CloseEvent);
  }
  receive(data: string | ArrayBuffer) {
    this.onmessage?.({ data } as MessageEvent);
  }
  /** The binary frames sent, as byte arrays. */
  get frames(): number[][] {
    return this.sent.filter((s) => typeof s !== 'string').map((b) => [...new Uint8Array(b as ArrayBuffer)]);
  }
}

interface FakeView {
  pushed: VideoFrameIn[];
  audio: [boolean, number, number][];
  resets: number;
  hooks: ViewHooks;
  ports: unknown[];
}

function record(kind: number, seq: number, opts: { flags?: number; codec?: number; payload?: number[]; headerLen?: number } = {}) {
  const payload = opts.payload ?? [0, 0, 0, 1, 0x65];
  const rec = new Uint8Array(HEADER_LEN + payload.length);
  writeHeader(rec, { kind, flags: opts.flags ?? 0, b2: opts.codec ?? 0, seq, width: 64, height: 48, timeUs: 1234 });
  if (opts.headerLen !== undefined) rec[3] = opts.headerLen;
  rec.set(payload, HEADER_LEN);
  return rec;
}

function onChannel(ch: number, rec: Uint8Array): ArrayBuffer {
  const buf = new ArrayBuffer(4 + rec.length);
  new DataView(buf).setUint32(0, ch, true);
  new Uint8Array(buf, 4).set(rec);
  return buf;
}

let clock: FakeClock;
let posted: Record<string, unknown>[];
let sockets: FakeSocket[];
let views: Map<number, FakeView>;
let w: MediaWorker;

beforeEach(() => {
  clock = new FakeClock();
  clock.t = 1000;
  posted = [];
  sockets = [];
  views = new Map();
  w = new MediaWorker({
    now: clock.now,
    setTimer: clock.setTimer,
    clearTimer: clock.clearTimer,
    setInterval: clock.setInterval,
    timeOrigin: () => 0,
    post: (m, transfer) => posted.push(transfer ? { ...m, transfer } : m),
    openSocket: (url) => {
      const s = new FakeSocket(url);
      sockets.push(s);
      return s;
    },
    makeView(id, _canvas, hooks): ViewParts {
      const v: FakeView = { pushed: [], audio: [], resets: 0, hooks, ports: [] };
      views.set(id, v);
      return {
        video: {
          push: (f) => v.pushed.push(f),
          flush: () => {},
          reset: () => v.resets++,
          dispose: () => {},
          setLayout: () => {},
          decodeAvg: 0,
        },
        sync: { enabled: false, onAudioClock: () => {}, update: () => null, stats: () => ({ skewMs: null, videoDelayMs: 0, extraMs: 0 }), reset: () => {} },
        audio: { setPort: (p) => v.ports.push(p), setExtraDelay: () => {}, reset: () => {}, push: (s, t, p) => v.audio.push([s, t, p.length]) },
        mic: { setPort: () => {} },
      };
    },
  });
});

function openWithView(ch = 7, id = 1) {
  w.handle({ t: 'open', url: 'ws://127.0.0.1:1/x' });
  const s = sockets[sockets.length - 1];
  s.open();
  if (!views.has(id)) w.handle({ t: 'view', id, canvas: null });
  w.handle({ t: 'bind', ch, id });
  return s;
}

describe('media worker', () => {
  it('holds the acknowledgement of a record that arrives before the session id', () => {
    const s = openWithView();
    s.receive(onChannel(7, record(1, 41, { flags: 1 })));
    s.receive(onChannel(7, record(1, 42)));
    clock.advance(20);
    expect(s.frames).toEqual([]);
    w.handle({ t: 'sid', ch: 7, sid: 5 });
    expect(s.frames).toEqual([[1, 5, 0, 0, 0, 42, 0, 0, 0]]);
  });

  it('acks every 8 ms with the newest number, each frame 9 bytes', () => {
    const s = openWithView();
    w.handle({ t: 'sid', ch: 7, sid: 9 });
    for (let seq = 1; seq <= 3; seq++) {
      s.receive(onChannel(7, record(1, seq)));
      clock.advance(2);
    }
    clock.advance(20);
    expect(s.frames).toEqual([
      [1, 9, 0, 0, 0, 1, 0, 0, 0],
      [1, 9, 0, 0, 0, 3, 0, 0, 0],
    ]);
  });

  it('sends records arriving every millisecond at most one acknowledgement per 8 ms, the last for the newest', () => {
    const s = openWithView();
    w.handle({ t: 'sid', ch: 7, sid: 3 });
    const at: number[] = [];
    const send = s.send.bind(s);
    s.send = (d) => (at.push(clock.t), send(d));
    for (let seq = 1; seq <= 30; seq++) {
      s.receive(onChannel(7, record(1, seq)));
      clock.advance(1);
    }
    clock.advance(20);
    expect(s.frames.map((f) => f[5])).toEqual([1, 8, 16, 24, 30]);
    expect(at).toEqual([1000, 1008, 1016, 1024, 1032]);
  });

  it.each([
    ['three bytes', () => new Uint8Array([7, 0, 0]).buffer],
    ['an unbound channel', () => onChannel(8, record(1, 1))],
    ['header length 23', () => onChannel(7, record(1, 1, { headerLen: 23 }))],
    ['header length past the end', () => onChannel(7, record(1, 1, { headerLen: 40 }))],
    ['a record shorter than a header', () => onChannel(7, new Uint8Array(20))],
  ])('ignores %s without acknowledging it', (_name, make) => {
    const s = openWithView();
    w.handle({ t: 'sid', ch: 7, sid: 1 });
    s.receive(make());
    clock.advance(20);
    expect(s.frames).toEqual([]);
    expect(views.get(1)!.pushed).toEqual([]);
  });

  it('acknowledges but does not decode codec index 3', () => {
    const s = openWithView();
    w.handle({ t: 'sid', ch: 7, sid: 1 });
    s.receive(onChannel(7, record(1, 12, { codec: 3 })));
    expect(s.frames).toEqual([[1, 1, 0, 0, 0, 12, 0, 0, 0]]);
    expect(views.get(1)!.pushed).toEqual([]);
  });

  it('routes video, audio and cursor records', () => {
    const s = openWithView();
    s.receive(onChannel(7, record(1, 3, { flags: 1, codec: 2 })));
    s.receive(onChannel(7, record(3, 0, { flags: 1, payload: [1, 2, 3] })));
    s.receive(onChannel(7, record(2, 0, { flags: 1 })));
    const v = views.get(1)!;
    expect(v.pushed[0]).toMatchObject({ key: true, codec: 'av1', seq: 3, width: 64, height: 48, hostUs: 1234 });
    expect(v.audio).toEqual([[true, 1234, 3]]);
    expect(posted.find((p) => p.t === 'cursor')).toMatchObject({ id: 1 });
  });

  it('sends at exactly 2 MiB buffered and closes the socket one byte above', () => {
    const s = openWithView();
    s.bufferedAmount = 2_097_152;
    w.handle({ t: 'send', text: 'a' });
    expect(s.sent).toEqual(['a']);
    s.bufferedAmount = 2_097_153;
    w.handle({ t: 'send', text: 'b' });
    expect(s.sent).toEqual(['a']);
    expect(s.closed).toEqual([PAGE_CLOSE_CODE, 'outgoing queue overflow']);
  });

  it("closes the socket when the page asks, with a code a browser accepts", () => {
    const s = openWithView();
    w.handle({ t: 'close', reason: 'command timeout' });
    expect(s.closed).toEqual([PAGE_CLOSE_CODE, 'command timeout']);
  });

  it('drops outgoing messages while no socket is open', () => {
    w.handle({ t: 'send', text: 'early' });
    w.handle({ t: 'open', url: 'ws://127.0.0.1:1/x' });
    w.handle({ t: 'send', text: 'connecting' });
    sockets[0].open();
    expect(sockets[0].sent).toEqual([]);
  });

  it('unbinds every channel before reporting a closed socket', () => {
    const s = openWithView(7, 1);
    w.handle({ t: 'view', id: 2, canvas: null });
    w.handle({ t: 'bind', ch: 8, id: 2 });
    w.handle({ t: 'sid', ch: 7, sid: 1 });
    s.receive(onChannel(7, record(1, 1)));
    s.receive(onChannel(7, record(1, 2)));
    const resetsBefore = [views.get(1)!.resets, views.get(2)!.resets];
    s.drop();
    clock.advance(50);
    expect(s.frames).toHaveLength(1);
    expect(w.channels.size).toBe(0);
    expect([views.get(1)!.resets, views.get(2)!.resets]).toEqual(resetsBefore.map((r) => r + 1));
    expect(posted[posted.length - 1]).toEqual({ t: 'closed' });
  });

  it('a socket replaced by a newer one closes silently', () => {
    w.handle({ t: 'open', url: 'ws://127.0.0.1:1/a' });
    w.handle({ t: 'open', url: 'ws://127.0.0.1:1/b' });
    sockets[0].drop();
    expect(posted).toEqual([]);
  });

  it('rebinding a view drops the old channel and its pending acknowledgement', () => {
    const s = openWithView(7, 1);
    w.handle({ t: 'sid', ch: 7, sid: 1 });
    s.receive(onChannel(7, record(1, 1)));
    s.receive(onChannel(7, record(1, 2)));
    w.handle({ t: 'bind', ch: 9, id: 1 });
    clock.advance(50);
    expect(s.frames).toEqual([[1, 1, 0, 0, 0, 1, 0, 0, 0]]);
    expect(w.channels.has(7)).toBe(false);
    s.receive(onChannel(7, record(1, 3)));
    expect(views.get(1)!.pushed).toHaveLength(2);
  });

  it('closes the port of an audio or mic message for a missing view', () => {
    let closed = 0;
    const port = { close: () => closed++, postMessage: () => {} };
    w.handle({ t: 'audio', id: 99, port });
    w.handle({ t: 'mic', id: 99, port });
    expect(closed).toBe(2);
  });

  it('sends at most one key-frame request per 500 ms and none before the session id', () => {
    const s = openWithView();
    w.handle({ t: 'keyframe', id: 1 });
    w.handle({ t: 'sid', ch: 7, sid: 4 });
    w.handle({ t: 'keyframe', id: 1 });
    clock.advance(100);
    w.handle({ t: 'keyframe', id: 1 });
    views.get(1)!.hooks.requestKeyframe();
    clock.advance(400);
    w.handle({ t: 'keyframe', id: 1 });
    expect(s.sent.filter((x) => typeof x === 'string')).toEqual(['{"cmd":"keyframe","sid":4}', '{"cmd":"keyframe","sid":4}']);
  });

  it('posts statistics once a second for bound views only', () => {
    openWithView(7, 1);
    w.handle({ t: 'view', id: 2, canvas: null });
    clock.advance(1000);
    expect(posted.filter((p) => p.t === 'stats').map((p) => p.id)).toEqual([1]);
  });

  it('a view whose page shows the pictures itself hands each one over, transferred', () => {
    w.handle({ t: 'view', id: 1, canvas: null, frames: true });
    w.handle({ t: 'view', id: 2, canvas: null });
    expect(views.get(2)!.hooks.present).toBeUndefined();
    const frame = { close() {} } as unknown as HandedPicture;
    views.get(1)!.hooks.present!(frame);
    expect(posted).toEqual([{ t: 'frame', id: 1, frame, transfer: [frame] }]);
  });

  it('hands a page that is slow to take its pictures only the newest of those waiting', () => {
    // A busy page's thread: pictures keep coming, none is taken for a while.
    w.handle({ t: 'view', id: 1, canvas: null, frames: true });
    const pics = Array.from({ length: 6 }, () => ({ close: vi.fn() }) as unknown as HandedPicture & { close: Mock });
    for (const p of pics) views.get(1)!.hooks.present!(p);
    const handed = () => posted.filter((m) => m.t === 'frame').map((m) => pics.indexOf(m.frame as (typeof pics)[0]));
    expect(handed()).toEqual(pics.slice(0, PICTURES_IN_FLIGHT).map((_, i) => i));
    expect(pics.map((p) => p.close.mock.calls.length)).toEqual([0, 0, 1, 1, 1, 0]);
    w.handle({ t: 'took', id: 1 });
    expect(handed()).toEqual([0, 1, 5]);
    w.handle({ t: 'took', id: 1 });
    w.handle({ t: 'took', id: 1 });
    w.handle({ t: 'took', id: 1 }); // more than were handed: nothing goes below zero
    views.get(1)!.hooks.present!(pics[0]);
    views.get(1)!.hooks.present!(pics[1]);
    expect(handed()).toEqual([0, 1, 5, 0, 1]);
    // Once the canvas holds the newest picture, one still waiting is closed, not handed over.
    const stale = { close: vi.fn() } as unknown as HandedPicture & { close: Mock };
    views.get(1)!.hooks.present!(stale);
    views.get(1)!.hooks.still!();
    expect(stale.close).toHaveBeenCalled();
    expect(posted[posted.length - 1]).toEqual({ t: 'still', id: 1 });
    w.handle({ t: 'took', id: 1 });
    expect(handed()).toEqual([0, 1, 5, 0, 1]);
    views.get(1)!.hooks.present!(pics[2]);
    // A picture waiting when the view goes is closed with it.
    const last = { close: vi.fn() } as unknown as HandedPicture & { close: Mock };
    views.get(1)!.hooks.present!(last);
    w.handle({ t: 'drop', id: 1 });
    expect(last.close).toHaveBeenCalled();
  });

  it('wraps microphone records with the session id, dropping them before it is known', () => {
    const s = openWithView();
    views.get(1)!.hooks.micOut(new Uint8Array([3, 1]));
    w.handle({ t: 'sid', ch: 7, sid: 0x0a0b0c0d });
    views.get(1)!.hooks.micOut(new Uint8Array([3, 0]));
    expect(s.frames).toEqual([[2, 0x0d, 0x0c, 0x0b, 0x0a, 3, 0]]);
  });
});
