// Microphone path: the worklet's downmix and resampler, and the worker's Opus encoder that
// wraps each packet in a microphone record.
import { HEADER_LEN, KIND_AUDIO, writeHeader } from './record';
import type { PortLike } from './audio-path';

export const MIC_FRAME = 960;
export const MAX_OPUS_BYTES = 900;
export const MIC_ENCODER_CONFIG = {
  codec: 'opus',
  sampleRate: 48000,
  numberOfChannels: 1,
  bitrate: 32000,
  opus: { frameDuration: 20000 },
} as AudioEncoderConfig;

/** Mixes to mono, resamples linearly to 48 kHz and cuts 960-sample frames. */
export class MicFramer {
  private readonly step: number;
  private pos = 1;
  private prev = 0;
  private frame = new Float32Array(MIC_FRAME);
  private n = 0;

  constructor(
    contextRate: number,
    private readonly emit: (frame: Float32Array) => void,
  ) {
    this.step = contextRate / 48000;
  }

  /** Drops a partly filled frame (a new output port starts clean). */
  restart(): void {
    this.n = 0;
  }

  process(channels: Float32Array[]): void {
    if (channels.length === 0) return;
    const len = channels[0].length;
    for (let k = 0; k < len; k++) {
      let x = 0;
      for (const ch of channels) x += ch[k];
      x /= channels.length;
      while (this.pos <= 1) {
        this.push(this.prev + (x - this.prev) * this.pos);
        this.pos += this.step;
      }
      this.pos -= 1;
      this.prev = x;
    }
  }

  private push(v: number): void {
    this.frame[this.n++] = v;
    if (this.n === MIC_FRAME) {
      const f = this.frame;
      this.frame = new Float32Array(MIC_FRAME);
      this.n = 0;
      this.emit(f);
    }
  }
}

export function micRecord(first: boolean, seq: number, timeUs: number, packet: Uint8Array): Uint8Array {
  const out = new Uint8Array(HEADER_LEN + packet.length);
  writeHeader(out, { kind: KIND_AUDIO, flags: first ? 1 : 0, seq, timeUs });
  out.set(packet, HEADER_LEN);
  return out;
}

interface EncoderLike {
  readonly state: string;
  readonly encodeQueueSize: number;
  configure(cfg: AudioEncoderConfig): void;
  encode(d: AudioData): void;
  close(): void;
}

interface ChunkLike {
  byteLength: number;
  timestamp: number;
  copyTo(dst: Uint8Array): void;
}

export interface MicEnv {
  makeEncoder(output: (c: ChunkLike) => void, error: (e: unknown) => void): EncoderLike;
  makeAudioData(samples: Float32Array, timestamp: number): { close(): void };
  nowUs(): number;
  output(record: Uint8Array): void;
}

export const browserMicEnv = (output: (record: Uint8Array) => void): MicEnv => ({
  makeEncoder: (o, e) => new AudioEncoder({ output: (c) => o(c), error: e }),
  makeAudioData: (samples, timestamp) =>
    new AudioData({
      format: 'f32-planar',
      sampleRate: 48000,
      numberOfChannels: 1,
      numberOfFrames: samples.length,
      timestamp,
      data: samples as Float32Array<ArrayBuffer>,
    }),
  nowUs: () => Math.round((performance.timeOrigin + performance.now()) * 1000),
  output,
});

export class MicPath {
  private port: PortLike | null = null;
  private encoder: EncoderLike | null = null;
  seq = 0;
  private first = true;
  private base = 0;
  private frames = 0;

  constructor(private readonly env: MicEnv) {}

  setPort(port: PortLike | null): void {
    this.closeEncoder();
    this.port?.close();
    this.port = port;
    if (port) port.onmessage = (ev: MessageEvent) => this.frame(ev.data as Float32Array);
  }

  frame(samples: Float32Array): void {
    if (!(samples instanceof Float32Array)) return;
    if (!this.encoder || this.encoder.state === 'closed') this.open();
    const enc = this.encoder;
    if (!enc) return;
    if (enc.encodeQueueSize > 10) {
      this.closeEncoder();
      return;
    }
    const ts = this.base + Math.round((this.frames * 1_000_000) / 48000);
    this.frames += samples.length;
    let data: { close(): void } | null = null;
    try {
      data = this.env.makeAudioData(samples, ts);
      enc.encode(data as AudioData);
    } catch {
      this.closeEncoder();
    } finally {
      data?.close();
    }
  }

  private open(): void {
    let enc: EncoderLike | null = null;
    try {
      enc = this.env.makeEncoder(
        (c) => this.packet(enc, c),
        (e) => {
          if (enc !== this.encoder) return;
          console.warn('microphone encoder error', e);
          this.closeEncoder();
        },
      );
      this.encoder = enc;
      enc.configure(MIC_ENCODER_CONFIG);
    } catch (e) {
      console.warn("can't configure the microphone encoder", e);
      this.closeEncoder();
      return;
    }
    this.first = true;
    this.frames = 0;
    this.base = this.env.nowUs();
  }

  private packet(from: EncoderLike | null, c: ChunkLike): void {
    if (from !== this.encoder || c.byteLength > MAX_OPUS_BYTES) return;
    const bytes = new Uint8Array(c.byteLength);
    c.copyTo(bytes);
    this.seq = (this.seq + 1) >>> 0;
    const rec = micRecord(this.first, this.seq, Math.max(0, Math.round(c.timestamp)), bytes);
    this.first = false;
    this.env.output(rec);
  }

  private closeEncoder(): void {
    const e = this.encoder;
    this.encoder = null;
    if (e && e.state !== 'closed') {
      try {
        e.close();
      } catch {
        /* already closed */
      }
    }
  }
}
