import { beforeEach, describe, expect, it, vi } from 'vitest';
import { avcMode, MAX_HELD_FRAMES, VideoPipeline, type Decoder, type VideoFrameIn } from './video';
import { SyncController } from './sync';
import { FakeClock } from './testclock';
import type { Picture } from './render';

interface FakeDecoder extends Decoder {
  cfg: VideoDecoderConfig | null;
  chunks: { type: string; timestamp: number; data: Uint8Array }[];
  queue: number;
  emit(): void;
  fail(): void;
}

const SPS = [0x67, 0x42, 0xc0, 0x1e, 0xda, 0x01];
const PPS = [0x68, 0xce, 0x3c, 0x80];
const key = (seq: number, w = 1920, h = 1080): VideoFrameIn => ({
  key: true,
  codec: 'h264',
  seq,
  width: w,
  height: h,
  hostUs: seq * 16_000,
  payload: new Uint8Array([0, 0, 0, 1, 9, 0xf0, 0, 0, 0, 1, ...SPS, 0, 0, 1, ...PPS, 0, 0, 1, 0x65, 0x88, 0x84]),
});
const delta = (seq: number): VideoFrameIn => ({ ...key(seq), key: false, payload: new Uint8Array([0, 0, 0, 1, 9, 0x30, 0, 0, 1, 0x41, 0x9a]) });

let clock: FakeClock;
let decoders: FakeDecoder[];
let events: string[];
let drawn: Picture[];
let sync: SyncController;
let p: VideoPipeline;
let configureThrows: boolean;

beforeEach(() => {
  avcMode.on = false;
  clock = new FakeClock();
  clock.t = 10_000;
  decoders = [];
  events = [];
  drawn = [];
  configureThrows = false;
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'info').mockImplementation(() => {});
  sync = new SyncController();
  p = new VideoPipeline(
    {
      now: clock.now,
      setTimer: clock.setTimer,
      clearTimer: clock.clearTimer,
      makeDecoder(output, error) {
        const d: FakeDecoder = {
          state: 'unconfigured',
          cfg: null,
          chunks: [],
          queue: 0,
          get decodeQueueSize() {
            return this.queue;
          },
          configure(cfg) {
            if (configureThrows) throw new Error('unsupported');
            this.cfg = cfg;
            (this as { state: string }).state = 'configured';
          },
          decode(c) {
            this.chunks.push(c);
          },
          close() {
            (this as { state: string }).state = 'closed';
          },
          emit() {
            const c = this.chunks.shift()!;
            const w = this.cfg!.codedWidth!;
            output({ displayWidth: w, displayHeight: this.cfg!.codedHeight!, timestamp: c.timestamp, close: () => {} });
          },
          fail() {
            error(new Error('decode error'));
          },
        };
        decoders.push(d);
        return d;
      },
      requestKeyframe: () => events.push('keyframe'),
      undecodable: (c) => events.push(`undecodable ${c}`),
      recovered: () => events.push('recovered'),
      resized: (w, h) => events.push(`size ${w}x${h}`),
      draw: (pic) => drawn.push(pic),
    },
    sync,
  );
});

describe('video pipeline', () => {
  it('drops delta frames until a key frame and asks for one', () => {
    p.push(delta(1));
    p.push(delta(2));
    expect(events).toEqual(['keyframe', 'keyframe']);
    expect(decoders).toHaveLength(0);
    p.push(key(3));
    p.push(delta(4));
    expect(decoders).toHaveLength(1);
    expect(decoders[0].chunks.map((c) => [c.type, c.timestamp])).toEqual([
      ['key', 3000],
      ['delta', 4000],
    ]);
    expect(decoders[0].cfg).toMatchObject({ codec: 'avc1.42c01e', codedWidth: 1920, codedHeight: 1080, optimizeForLatency: true, hardwareAcceleration: 'no-preference' });
    expect(decoders[0].cfg!.description).toBeUndefined();
  });

  it('replaces the decoder on a size change and reports size and recovery again', () => {
    p.push(key(1));
    decoders[0].emit();
    p.push(key(2, 1280, 720));
    expect(decoders).toHaveLength(2);
    expect(decoders[0].state).toBe('closed');
    decoders[1].emit();
    expect(events).toEqual(['recovered', 'size 1920x1080', 'recovered', 'size 1280x720']);
    expect(drawn).toHaveLength(2);
  });

  it('keeps the decoder for a key frame with the same configuration', () => {
    p.push(key(1));
    p.push(key(2));
    expect(decoders).toHaveLength(1);
  });

  it('resets and asks for a key frame when more than 8 chunks wait in a decoder that has given pictures', () => {
    p.push(key(1));
    decoders[0].emit();
    events.length = 0;
    decoders[0].queue = 9;
    p.push(delta(2));
    expect(events).toEqual(['keyframe']);
    expect(decoders[0].state).toBe('closed');
    expect(p.waitKey).toBe(true);
  });

  it('lets a decoder still starting hold more than 8 chunks, up to the start-up rule', () => {
    p.push(key(1));
    decoders[0].queue = 9;
    for (let i = 2; i <= 10; i++) p.push(delta(i));
    expect(events).toEqual([]);
    expect(decoders).toHaveLength(1);
    expect(decoders[0].chunks).toHaveLength(10);
    decoders[0].emit();
    expect(events).toEqual(['recovered', 'size 1920x1080']);
  });

  it('resets a decoder still starting once more chunks wait in it than the pipeline may hold', () => {
    p.push(key(1));
    decoders[0].queue = MAX_HELD_FRAMES + 1;
    p.push(delta(2));
    expect(events).toEqual(['keyframe']);
    expect(decoders[0].state).toBe('closed');
  });

  it('no picture after 10 chunks and 2000 ms switches to AVC once, then reports undecodable', () => {
    p.push(key(1));
    for (let i = 2; i <= 10; i++) p.push(delta(i));
    clock.t += 2001;
    p.push(delta(11));
    expect(avcMode.on).toBe(true);
    expect(events).toEqual(['keyframe']);
    p.push(key(12));
    const d = decoders[1];
    expect(d.cfg!.description).toBeInstanceOf(Uint8Array);
    expect([...d.chunks[0].data]).toEqual([0, 0, 0, 3, 0x65, 0x88, 0x84]);
    for (let i = 13; i <= 21; i++) p.push(delta(i));
    expect([...d.chunks[1].data]).toEqual([0, 0, 0, 2, 0x41, 0x9a]);
    clock.t += 2001;
    p.push(delta(22));
    expect(events).toEqual(['keyframe', 'undecodable h264', 'keyframe']);
  });

  it('a configuration that throws counts as unsupported and drops the frame', () => {
    configureThrows = true;
    p.push({ ...key(1), codec: 'h265' });
    expect(events).toEqual(['undecodable h265', 'keyframe']);
  });

  it('a decoder error before the first picture is unsupported, after it a reset', () => {
    p.push({ ...key(1), codec: 'av1' });
    decoders[0].fail();
    expect(events).toEqual(['undecodable av1', 'keyframe']);
    events.length = 0;
    p.push({ ...key(2), codec: 'av1' });
    decoders[1].emit();
    decoders[1].fail();
    expect(events).toEqual(['recovered', 'size 1920x1080', 'keyframe']);
    expect(p.waitKey).toBe(true);
  });

  it('in AVC mode a key frame without parameter sets waits for the next key frame', () => {
    avcMode.on = true;
    p.push({ ...key(1), payload: new Uint8Array([0, 0, 1, 0x65, 1]) });
    expect(decoders).toHaveLength(0);
    expect(events).toEqual(['keyframe']);
    expect(p.waitKey).toBe(true);
  });

  it('holds frames until due with sync on; 121 held frames reset the pipeline', () => {
    sync.enabled = true;
    sync.onAudioClock(0, clock.t + 1000, 0);
    p.push(key(1));
    expect(p.held).toBe(1);
    for (let i = 2; i <= 120; i++) p.push(delta(i));
    expect(p.held).toBe(120);
    expect(events).toEqual([]);
    p.push(delta(121));
    expect(p.held).toBe(0);
    expect(events).toEqual(['keyframe']);
  });

  it('switching sync off decodes every held frame at once, in order', () => {
    sync.enabled = true;
    sync.onAudioClock(0, clock.t + 100, 0);
    p.push(key(1));
    p.push(delta(2));
    p.push(delta(3));
    expect(decoders).toHaveLength(0);
    sync.enabled = false;
    p.flush();
    expect(decoders[0].chunks.map((c) => c.timestamp)).toEqual([1000, 2000, 3000]);
  });

  it('a held frame is decoded when its due time comes', () => {
    sync.enabled = true;
    // Audio offset: the sound of capture time 0 is heard 150 ms after it arrives here.
    sync.onAudioClock(16_000, clock.t + 150, 0);
    p.push(key(1));
    expect(decoders).toHaveLength(0);
    clock.advance(141);
    expect(decoders).toHaveLength(0);
    clock.advance(1);
    expect(decoders).toHaveLength(1);
  });
});

describe('sync controller', () => {
  it('a clock jump of 50 ms replaces the offset; 20 ms moves it a tenth', () => {
    const s = new SyncController();
    s.enabled = true;
    s.onAudioClock(0, 100, 0);
    s.onAudioClock(0, 150, 0);
    const due1 = s.onVideo(0, 0, 0);
    expect(due1).toBe(142);
    s.onAudioClock(0, 170, 0);
    expect(s.onVideo(0, 0, 0)).toBeCloseTo(144);
  });

  it('frames are held about 70 ms with audio 150 ms and video 80 ms behind; no extra delay', () => {
    const s = new SyncController();
    s.enabled = true;
    for (let i = 0; i < 100; i++) {
      const host = i * 16;
      s.onAudioClock(host * 1000, host + 150, 0);
      s.onVideo(host * 1000, host + 80 - 10 - 8, 10);
    }
    expect(s.stats().videoDelayMs).toBeGreaterThan(65);
    expect(s.stats().videoDelayMs).toBeLessThanOrEqual(70.01);
    expect(s.update(5000)).toBeNull();
    expect(s.extraMs).toBe(0);
  });

  it('extra delay: 105 ms, held in the dead band, lowered to 75, zero when off', () => {
    const s = new SyncController();
    s.enabled = true;
    s.onAudioClock(0, 0, 0);
    let now = 0;
    const feed = (videoOff: number) => {
      for (let i = 0; i < 20; i++) {
        now += 10;
        s.onVideo((now - videoOff) * 1000, now, 0);
      }
    };
    // Offsets are now + 8 - host: a video offset of 92 gives 100 above the audio base of 0.
    feed(92);
    expect(s.update(now)).toBe(105);
    now += 2000;
    s.onAudioClock(0, 0, 0);
    feed(82);
    expect(s.update(now)).toBeNull();
    now += 3100;
    feed(62);
    expect(s.update(now)).toBe(75);
    s.enabled = false;
    expect(s.update(now + 1)).toBe(0);
  });

  it('never holds a frame more than 500 ms or schedules it in the past', () => {
    const s = new SyncController();
    s.enabled = true;
    s.onAudioClock(0, 10_000, 0);
    expect(s.onVideo(0, 0, 0)).toBe(500);
    s.onAudioClock(0, -10_000, 0);
    expect(s.onVideo(0, 0, 0)).toBe(0);
  });
});
