// The console worker's core: the socket, the view and channel tables, demultiplexing of media
// records, acknowledgements and key-frame requests. Browser objects come in through `WorkerEnv`
// so the same code runs under fakes.
import { AckCoalescer, ackFrame, type Clock } from './ack';
import type { PortLike } from './audio-path';
import { CODECS, KIND_AUDIO, KIND_CURSOR, KIND_VIDEO, readRecord } from './record';
import type { EnhanceLevel, Size } from './render';
import type { SyncStats } from './sync';
import type { VideoFrameIn } from './video';

export const MAX_BUFFERED = 2_097_152;
// The code of a close the page asks for (an overfull socket, calls that waited too long). A page
// may only close with 1000 or 3000-4999: the browser throws on 1013 ("try again later") and then
// closes nothing, so the console would never reconnect. 4013 keeps its meaning in our own range.
export const PAGE_CLOSE_CODE = 4013;
export const KEYFRAME_GAP_MS = 500;

export interface SocketLike {
  readonly readyState: number;
  readonly bufferedAmount: number;
  binaryType: string;
  onopen: ((ev: Event) => void) | null;
  onmessage: ((ev: MessageEvent) => void) | null;
  onclose: ((ev: CloseEvent) => void) | null;
  send(data: string | ArrayBuffer | ArrayBufferView): void;
  close(code?: number, reason?: string): void;
}

/** What a view runs: video, sync, audio and microphone components (real ones or fakes). */
export interface ViewParts {
  video: {
    push(f: VideoFrameIn): void;
    flush(): void;
    reset(): void;
    dispose(): void;
    setLayout(area: Size | null, level: EnhanceLevel): void;
    readonly decodeAvg: number;
  };
  sync: {
    enabled: boolean;
    onAudioClock(hostUs: number, at: number, appliedMs: number): void;
    update(now: number): number | null;
    stats(): SyncStats;
    reset(): void;
  };
  audio: {
    setPort(p: PortLike | null): void;
    setExtraDelay(ms: number): void;
    reset(): void;
    push(start: boolean, hostUs: number, payload: Uint8Array): void;
  };
  mic: { setPort(p: PortLike | null): void };
}

export interface ViewHooks {
  requestKeyframe(): void;
  undecodable(codec: string): void;
  recovered(): void;
  resized(w: number, h: number): void;
  micOut(record: Uint8Array): void;
  drawn(seq: number): void;
  /** Only when the page shows this view's pictures itself: hands one over (transferred). */
  present?(frame: HandedPicture): void;
  /** The view's canvas holds its newest picture again: the page's element may stop. */
  still?(): void;
}

/** A finished picture for the page: a VideoFrame in the browser. */
export type HandedPicture = Transferable & { close(): void };

/**
 * Pictures handed to the page that it hasn't taken yet ("took"). A page whose thread is busy
 * would otherwise collect every picture of the stall, each holding decoded memory, only to show
 * the newest; past this many the worker keeps the newest and closes the rest.
 */
export const PICTURES_IN_FLIGHT = 2;

export interface WorkerEnv extends Clock {
  post(msg: Record<string, unknown>, transfer?: Transferable[]): void;
  openSocket(url: string): SocketLike;
  makeView(id: number, canvas: unknown, hooks: ViewHooks): ViewParts;
  timeOrigin(): number;
  setInterval(fn: () => void, ms: number): unknown;
}

interface MediaView {
  id: number;
  parts: ViewParts;
  chan: ChannelBinding | null;
  lastKeyframe: number;
  /** Pictures posted to the page and not yet taken, and the newest one waiting behind them. */
  inFlight: number;
  next: HandedPicture | null;
}

interface ChannelBinding {
  ch: number;
  view: MediaView;
  sid: number | null;
  unacked: number | null;
  acks: AckCoalescer;
}

const OPEN = 1;

export class MediaWorker {
  private socket: SocketLike | null = null;
  readonly views = new Map<number, MediaView>();
  readonly channels = new Map<number, ChannelBinding>();
  // Arrival and draw times of video frames while a measurement runs ("trace" from the page).
  private trace: { arrivals: Map<string, number>; samples: number[][] } | null = null;

  constructor(private readonly env: WorkerEnv) {
    env.setInterval(() => this.postStats(), 1000);
  }

  /** A message from the page. */
  handle(m: Record<string, unknown>): void {
    switch (m.t) {
      case 'open':
        return this.open(String(m.url));
      case 'close':
        this.socket?.close(PAGE_CLOSE_CODE, String(m.reason ?? ''));
        return;
      case 'send':
        if (typeof m.text === 'string') this.send(m.text);
        return;
      case 'bin':
        if (m.data instanceof ArrayBuffer) this.send(m.data);
        return;
      case 'view':
        return this.createView(Number(m.id), m.canvas, m.frames === true);
      case 'bind':
        return this.bind(Number(m.ch), Number(m.id));
      case 'unbind':
        return this.unbind(Number(m.ch));
      case 'sid':
        return this.setSid(Number(m.ch), Number(m.sid));
      case 'trace':
        if (m.on) this.trace = { arrivals: new Map(), samples: [] };
        else {
          this.env.post({ t: 'trace', samples: this.trace?.samples ?? [] });
          this.trace = null;
        }
        return;
    }
    const view = this.views.get(Number(m.id));
    if (!view) {
      if ((m.t === 'audio' || m.t === 'mic') && m.port) (m.port as PortLike).close();
      return;
    }
    const p = view.parts;
    switch (m.t) {
      case 'drop':
        return this.drop(view);
      case 'took':
        return this.took(view);
      case 'sync':
        p.sync.enabled = Boolean(m.on);
        if (!m.on) p.video.flush();
        return this.evaluateExtra(view);
      case 'audio':
        return p.audio.setPort((m.port as PortLike | null) ?? null);
      case 'mic':
        return p.mic.setPort((m.port as PortLike | null) ?? null);
      case 'clock':
        p.sync.onAudioClock(Number(m.hostUs), Number(m.at) - this.env.timeOrigin(), Number(m.appliedMs));
        return this.evaluateExtra(view);
      case 'keyframe':
        return this.keyframe(view);
      case 'layout': {
        const a = m.area as Size | null;
        const lv = m.enhance;
        const level: EnhanceLevel = lv === 'low' || lv === 'medium' || lv === 'high' ? lv : 'off';
        return p.video.setLayout(a && a.w > 0 && a.h > 0 ? { w: a.w, h: a.h } : null, level);
      }
    }
  }

  private open(url: string): void {
    let s: SocketLike;
    try {
      s = this.env.openSocket(url);
    } catch {
      this.env.post({ t: 'closed' });
      return;
    }
    s.binaryType = 'arraybuffer';
    this.socket = s;
    s.onopen = () => {
      if (this.socket === s) this.env.post({ t: 'open' });
    };
    s.onmessage = (ev) => {
      if (this.socket !== s) return;
      if (typeof ev.data === 'string') this.env.post({ t: 'text', text: ev.data });
      else if (ev.data instanceof ArrayBuffer) this.demux(ev.data);
    };
    s.onclose = () => {
      if (this.socket !== s) return;
      this.socket = null;
      for (const ch of [...this.channels.keys()]) this.unbind(ch);
      this.env.post({ t: 'closed' });
    };
  }

  /** The one way out: dropped without a socket, and an overfull socket is closed. */
  send(data: string | ArrayBuffer): void {
    const s = this.socket;
    if (!s || s.readyState !== OPEN) return;
    if (s.bufferedAmount > MAX_BUFFERED) {
      s.close(PAGE_CLOSE_CODE, 'outgoing queue overflow');
      return;
    }
    s.send(data);
  }

  demux(buf: ArrayBuffer): void {
    if (buf.byteLength < 4) return;
    const ch = new DataView(buf).getUint32(0, true);
    const chan = this.channels.get(ch);
    if (!chan) return;
    const rec = readRecord(new Uint8Array(buf, 4));
    if (!rec) return;
    const view = chan.view;
    if (rec.kind === KIND_VIDEO) {
      chan.acks.push(rec.seq);
      if (rec.b2 > 2) return;
      if (this.trace && this.trace.arrivals.size < 100_000) this.trace.arrivals.set(`${view.id}/${rec.seq}`, this.env.now());
      view.parts.video.push({
        key: (rec.flags & 1) !== 0,
        codec: CODECS[rec.b2],
        seq: rec.seq,
        width: rec.width,
        height: rec.height,
        hostUs: rec.timeUs,
        payload: rec.payload,
      });
    } else if (rec.kind === KIND_AUDIO) {
      view.parts.audio.push((rec.flags & 1) !== 0, rec.timeUs, rec.payload);
    } else if (rec.kind === KIND_CURSOR) {
      this.env.post({ t: 'cursor', id: view.id, pkt: new Uint8Array(buf, 4) }, [buf]);
    }
  }

  private createView(id: number, canvas: unknown, frames: boolean): void {
    const view: MediaView = { id, parts: null as unknown as ViewParts, chan: null, lastKeyframe: -Infinity, inFlight: 0, next: null };
    const present = frames ? (frame: HandedPicture) => this.handOver(view, frame) : undefined;
    view.parts = this.env.makeView(id, canvas, {
      present,
      requestKeyframe: () => this.keyframe(view),
      // The canvas has the newest picture: one still waiting for the page is older, and would
      // bring the element back over the canvas with it.
      still: frames
        ? () => {
            view.next?.close();
            view.next = null;
            this.env.post({ t: 'still', id });
          }
        : undefined,
      undecodable: (codec) => this.env.post({ t: 'undecodable', id, codec }),
      recovered: () => this.env.post({ t: 'recovered', id }),
      resized: (w, h) => this.env.post({ t: 'size', id, w, h }),
      drawn: (seq) => {
        const key = `${id}/${seq}`;
        const at = this.trace?.arrivals.get(key);
        if (at === undefined) return;
        this.trace!.arrivals.delete(key);
        this.trace!.samples.push([seq, at, this.env.now()]);
      },
      micOut: (record) => {
        const sid = view.chan?.sid;
        if (sid === null || sid === undefined) return;
        const frame = new Uint8Array(5 + record.length);
        frame[0] = 2;
        new DataView(frame.buffer).setUint32(1, sid >>> 0, true);
        frame.set(record, 5);
        this.send(frame.buffer);
      },
    });
    this.views.set(id, view);
  }

  private bind(ch: number, id: number): void {
    const view = this.views.get(id);
    if (!view) return;
    if (view.chan) this.unbind(view.chan.ch);
    const old = this.channels.get(ch);
    if (old) this.unbind(ch);
    view.parts.video.reset();
    view.parts.audio.reset();
    view.parts.sync.reset();
    const binding: ChannelBinding = {
      ch,
      view,
      sid: null,
      unacked: null,
      acks: null as unknown as AckCoalescer,
    };
    binding.acks = new AckCoalescer(this.env, (seq) => {
      if (binding.sid === null) binding.unacked = seq;
      else this.send(ackFrame(binding.sid, seq));
    });
    this.channels.set(ch, binding);
    view.chan = binding;
  }

  private unbind(ch: number): void {
    const b = this.channels.get(ch);
    if (!b) return;
    this.channels.delete(ch);
    b.acks.dispose();
    if (b.view.chan === b) {
      b.view.chan = null;
      b.view.parts.video.reset();
    }
  }

  private setSid(ch: number, sid: number): void {
    const b = this.channels.get(ch);
    if (!b) return;
    b.sid = sid >>> 0;
    if (b.unacked !== null) {
      const seq = b.unacked;
      b.unacked = null;
      this.send(ackFrame(b.sid, seq));
    }
  }

  private keyframe(view: MediaView): void {
    const sid = view.chan?.sid;
    if (sid === null || sid === undefined) return;
    const now = this.env.now();
    if (now - view.lastKeyframe < KEYFRAME_GAP_MS) return;
    view.lastKeyframe = now;
    this.send(JSON.stringify({ cmd: 'keyframe', sid }));
  }

  private handOver(view: MediaView, frame: HandedPicture): void {
    if (view.inFlight < PICTURES_IN_FLIGHT) {
      view.inFlight++;
      this.env.post({ t: 'frame', id: view.id, frame }, [frame]);
      return;
    }
    view.next?.close();
    view.next = frame;
  }

  private took(view: MediaView): void {
    view.inFlight = Math.max(0, view.inFlight - 1);
    const next = view.next;
    view.next = null;
    if (next) this.handOver(view, next);
  }

  private drop(view: MediaView): void {
    view.next?.close();
    view.next = null;
    if (view.chan) this.unbind(view.chan.ch);
    view.parts.video.dispose();
    view.parts.audio.setPort(null);
    view.parts.mic.setPort(null);
    this.views.delete(view.id);
  }

  private evaluateExtra(view: MediaView): void {
    const v = view.parts.sync.update(this.env.now());
    if (v !== null) view.parts.audio.setExtraDelay(v);
  }

  private postStats(): void {
    for (const view of this.views.values()) {
      if (!view.chan) continue;
      this.env.post({ t: 'stats', id: view.id, decodeMs: view.parts.video.decodeAvg, sync: view.parts.sync.stats() });
    }
  }
}
