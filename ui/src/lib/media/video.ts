// Per-view video path: holds frames until they are due, feeds a VideoDecoder configured from
// the key frames, recovers through key-frame requests and hands pictures to the renderer.
import { annexbToAvc, avcC, codecString } from './annexb';
import type { CodecName } from './record';
import type { Picture } from './render';
import type { SyncController } from './sync';

export interface VideoFrameIn {
  key: boolean;
  codec: CodecName;
  seq: number;
  width: number;
  height: number;
  hostUs: number;
  payload: Uint8Array;
}

interface Held extends VideoFrameIn {
  due: number;
}

/** The part of a WebCodecs VideoDecoder the pipeline uses. */
export interface Decoder {
  readonly state: string;
  readonly decodeQueueSize: number;
  configure(cfg: VideoDecoderConfig): void;
  decode(chunk: { type: 'key' | 'delta'; timestamp: number; data: Uint8Array }): void;
  close(): void;
}

export type DecoderFactory = (output: (pic: Picture & { timestamp: number }) => void, error: (e: unknown) => void) => Decoder;

export interface PipelineEnv {
  now(): number;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(t: unknown): void;
  makeDecoder: DecoderFactory;
  requestKeyframe(): void;
  undecodable(codec: CodecName): void;
  recovered(): void;
  resized(w: number, h: number): void;
  draw(pic: Picture): void;
  /** Told the sequence number of each picture once it is drawn (measurements only). */
  drawn?(seq: number): void;
}

/** One switch for the whole worker: once Annex-B H.264 failed, every view decodes AVC. */
export const avcMode = { on: false };

export const MAX_HELD_FRAMES = 120;
export const MAX_HELD_BYTES = 32 * 1024 * 1024;
export const MAX_DECODE_QUEUE = 8;

export class VideoPipeline {
  decodeAvg = 0;
  codec: CodecName = 'h264';
  avc = false;
  waitKey = true;
  private decoder: Decoder | null = null;
  private configKey = '';
  private chunks = 0;
  private decoded = 0;
  private configuredAt = 0;
  private pending = new Map<number, number>();
  private queue: Held[] = [];
  private queuedBytes = 0;
  private timer: unknown = null;
  private frameW = 0;
  private frameH = 0;

  constructor(
    private readonly env: PipelineEnv,
    private readonly sync: SyncController,
  ) {}

  get held(): number {
    return this.queue.length;
  }

  push(f: VideoFrameIn): void {
    if (f.key) this.waitKey = false;
    else if (this.waitKey) {
      this.env.requestKeyframe();
      return;
    }
    const now = this.env.now();
    const due = this.sync.onVideo(f.hostUs, now, this.decodeAvg);
    this.drainDue(now);
    if (this.queue.length === 0 && due <= now + 1) {
      this.decode(f);
      return;
    }
    this.queue.push({ ...f, due });
    this.queuedBytes += f.payload.byteLength;
    if (this.queue.length > MAX_HELD_FRAMES || this.queuedBytes > MAX_HELD_BYTES) {
      this.reset();
      this.env.requestKeyframe();
    } else {
      this.schedule();
    }
  }

  flush(): void {
    this.cancelTimer();
    const q = this.queue;
    this.queue = [];
    this.queuedBytes = 0;
    for (const f of q) this.decode(f);
  }

  reset(): void {
    this.unhook();
    this.configKey = '';
    this.waitKey = true;
    this.pending.clear();
    this.cancelTimer();
    this.queue = [];
    this.queuedBytes = 0;
  }

  private pump(): void {
    this.cancelTimer();
    this.drainDue(this.env.now());
    this.schedule();
  }

  private drainDue(now: number): void {
    while (this.queue.length > 0 && this.queue[0].due <= now + 1) {
      const f = this.queue.shift()!;
      this.queuedBytes -= f.payload.byteLength;
      this.decode(f);
    }
  }

  private schedule(): void {
    if (this.timer !== null || this.queue.length === 0) return;
    const wait = Math.max(0, this.queue[0].due - this.env.now());
    this.timer = this.env.setTimer(() => {
      this.timer = null;
      this.pump();
    }, wait);
  }

  private cancelTimer(): void {
    if (this.timer !== null) this.env.clearTimer(this.timer);
    this.timer = null;
  }

  private decode(f: VideoFrameIn): void {
    let data = f.payload;
    if (f.key) {
      const cs = codecString(f.codec, f.payload);
      let description: Uint8Array | undefined;
      if (f.codec === 'h264' && avcMode.on) {
        const r = annexbToAvc(f.payload);
        if (!r.sps || !r.pps) {
          this.waitKey = true;
          this.env.requestKeyframe();
          return;
        }
        description = avcC(r.sps, r.pps);
        data = r.data;
      }
      const key = [cs, `${f.width}x${f.height}`, description ? description.join(',') : 'annexb'].join('/');
      if (!this.decoder || this.decoder.state === 'closed' || key !== this.configKey) {
        if (!this.configure(f.codec, cs, f.width, f.height, description, key)) return;
      }
    } else if (this.waitKey || !this.decoder || this.decoder.state === 'closed') {
      this.waitKey = true;
      this.env.requestKeyframe();
      return;
    }
    const dec = this.decoder!;
    const now = this.env.now();
    if (this.decoded === 0 && this.chunks >= 10 && now - this.configuredAt > 2000) {
      this.unsupported();
      return;
    }
    // A decoder that hasn't given its first picture is still starting (many frames' time on a
    // busy machine): replacing it would only start the wait again. The start-up rule above bounds
    // its time, and as many chunks as the pipeline may hold bound what waits in it meanwhile.
    const most = this.decoded > 0 ? MAX_DECODE_QUEUE : MAX_HELD_FRAMES;
    if (dec.decodeQueueSize > most) {
      this.reset();
      this.env.requestKeyframe();
      return;
    }
    if (this.avc && !f.key) data = annexbToAvc(data).data;
    this.chunks++;
    const ts = f.seq * 1000;
    this.pending.set(ts, now);
    try {
      dec.decode({ type: f.key ? 'key' : 'delta', timestamp: ts, data });
    } catch {
      this.reset();
      this.env.requestKeyframe();
    }
  }

  private configure(
    codec: CodecName,
    cs: string,
    width: number,
    height: number,
    description: Uint8Array | undefined,
    key: string,
  ): boolean {
    this.unhook();
    this.pending.clear();
    this.codec = codec;
    this.avc = description !== undefined;
    this.chunks = 0;
    this.decoded = 0;
    this.configuredAt = this.env.now();
    try {
      let dec: Decoder | null = null;
      const mine = () => dec !== null && dec === this.decoder;
      dec = this.env.makeDecoder(
        (pic) => {
          if (!mine()) {
            pic.close();
            return;
          }
          this.decoded++;
          if (this.decoded === 1) this.env.recovered();
          this.drawPicture(pic);
        },
        (e) => {
          if (!mine()) return;
          console.warn('video decoder error', e);
          if (this.decoded === 0) this.unsupported();
          else {
            this.reset();
            this.env.requestKeyframe();
          }
        },
      );
      this.decoder = dec;
      const cfg: VideoDecoderConfig = {
        codec: cs,
        codedWidth: width,
        codedHeight: height,
        optimizeForLatency: true,
        hardwareAcceleration: 'no-preference',
      };
      if (description) cfg.description = description;
      dec.configure(cfg);
    } catch (e) {
      console.warn("can't configure video decoder", e);
      this.unsupported();
      return false;
    }
    this.configKey = key;
    this.waitKey = false;
    return true;
  }

  private unsupported(): void {
    this.reset();
    if (this.codec === 'h264' && !avcMode.on) {
      avcMode.on = true;
      console.info("Annex-B H.264 isn't supported here, decoding as AVC");
    } else {
      this.env.undecodable(this.codec);
    }
    this.env.requestKeyframe();
  }

  private unhook(): void {
    const d = this.decoder;
    this.decoder = null;
    if (d && d.state !== 'closed') {
      try {
        d.close();
      } catch {
        /* already closed */
      }
    }
  }

  private drawPicture(pic: Picture & { timestamp: number }): void {
    const sent = this.pending.get(pic.timestamp);
    if (sent !== undefined) {
      this.pending.delete(pic.timestamp);
      const sample = this.env.now() - sent;
      this.decodeAvg = this.decodeAvg === 0 ? sample : 0.9 * this.decodeAvg + 0.1 * sample;
    }
    if (this.pending.size > 32) this.pending.clear();
    if (pic.displayWidth !== this.frameW || pic.displayHeight !== this.frameH) {
      this.frameW = pic.displayWidth;
      this.frameH = pic.displayHeight;
      this.env.resized(this.frameW, this.frameH);
    }
    this.env.draw(pic);
    this.env.drawn?.(pic.timestamp / 1000);
  }
}
