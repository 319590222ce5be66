// Worker side of the playout: Opus packets to PCM blocks, sent straight to the view's worklet.

export interface PortLike {
  postMessage(msg: unknown, transfer?: Transferable[]): void;
  close(): void;
  onmessage?: ((ev: MessageEvent) => void) | null;
}

interface AudioDecoderLike {
  readonly state: string;
  readonly decodeQueueSize: number;
  configure(cfg: AudioDecoderConfig): void;
  decode(chunk: EncodedAudioChunk): void;
  close(): void;
}

interface AudioOut {
  numberOfFrames: number;
  numberOfChannels: number;
  copyTo(dst: Float32Array, opts: { planeIndex: number; format: AudioSampleFormat }): void;
  close(): void;
}

export const OPUS_CONFIG: AudioDecoderConfig = { codec: 'opus', sampleRate: 48000, numberOfChannels: 2 };

export class AudioPath {
  private port: PortLike | null = null;
  private decoder: AudioDecoderLike | null = null;
  private extraMs = 0;
  private inflight: { hostUs: number; start: boolean }[] = [];

  setPort(port: PortLike | null): void {
    this.closeDecoder();
    this.port?.close();
    this.port = port;
    if (port && this.extraMs > 0) port.postMessage({ type: 'extra', ms: this.extraMs });
  }

  setExtraDelay(ms: number): void {
    this.extraMs = ms;
    this.port?.postMessage({ type: 'extra', ms });
  }

  reset(): void {
    this.closeDecoder();
    this.port?.postMessage({ type: 'reset' });
  }

  push(start: boolean, hostUs: number, payload: Uint8Array): void {
    if (!this.port) return;
    if (!this.decoder || this.decoder.state === 'closed') this.open();
    if (!this.decoder || this.decoder.decodeQueueSize > 25) {
      this.closeDecoder();
      return;
    }
    this.inflight.push({ hostUs, start });
    try {
      this.decoder.decode(new EncodedAudioChunk({ type: 'key', timestamp: hostUs, data: payload }));
    } catch {
      this.closeDecoder();
    }
  }

  private open(): void {
    let dec: AudioDecoderLike | null = null;
    try {
      dec = new AudioDecoder({
        output: (d) => this.output(dec, d as unknown as AudioOut),
        error: (e) => {
          if (dec !== this.decoder) return;
          console.warn('audio decoder error', e);
          this.closeDecoder();
        },
      });
      this.decoder = dec;
      dec.configure(OPUS_CONFIG);
    } catch (e) {
      console.warn("can't configure the audio decoder", e);
      this.closeDecoder();
    }
  }

  private output(from: AudioDecoderLike | null, d: AudioOut): void {
    const entry = from === this.decoder ? this.inflight.shift() : undefined;
    if (!this.port || !entry) {
      d.close();
      return;
    }
    const frames = d.numberOfFrames;
    const planes: Float32Array[] = [];
    for (let c = 0; c < Math.min(2, d.numberOfChannels); c++) {
      const p = new Float32Array(frames);
      d.copyTo(p, { planeIndex: c, format: 'f32-planar' });
      planes.push(p);
    }
    d.close();
    const hostUs = entry.hostUs + (Math.max(0, 960 - frames) / 48000) * 1_000_000;
    this.port.postMessage(
      { type: 'pcm', planes, start: entry.start, hostUs },
      planes.map((p) => p.buffer as ArrayBuffer),
    );
  }

  private closeDecoder(): void {
    const d = this.decoder;
    this.decoder = null;
    this.inflight = [];
    if (d && d.state !== 'closed') {
      try {
        d.close();
      } catch {
        /* already closed */
      }
    }
  }
}
